/*
 * Loads libKvTQ with dlopen, signs in, starts the message connection and
 * then unloads the library with dlclose ("dlclose") or ends the process with
 * the connection up ("exit"). Used by the unload tests.
 *
 *   kvtq_unload_probe <library> <base-url> dlclose|exit
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef unsigned char KvBool;

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("dlopen: %s\n", dlerror());
        return 3;
    }
    void (*set_url)(const char *) = (void (*)(const char *))dlsym(lib, "SetRegUrl");
    KvBool (*login)(const char *, const char *, char *) =
        (KvBool(*)(const char *, const char *, char *))dlsym(lib, "TQLogin");
    KvBool (*init)(char *) = (KvBool(*)(char *))dlsym(lib, "TQInit");
    if (!set_url || !login || !init) return 4;

    static char text[4096];
    set_url(argv[2]);
    if (!login("probe", "probe", text)) {
        printf("login: %s\n", text);
        return 5;
    }
    if (!init(text)) {
        printf("init: %s\n", text);
        return 6;
    }
    printf("up\n");
    fflush(stdout);

    if (strcmp(argv[3], "exit") == 0) exit(0);

    if (dlclose(lib) != 0) {
        printf("dlclose: %s\n", dlerror());
        return 7;
    }
    printf("unloaded\n");
    fflush(stdout);
    /* Any thread of the library still running would now run unmapped code. */
    struct timespec ts = {0, 500 * 1000000L};
    nanosleep(&ts, NULL);
    printf("clean\n");
    return 0;
}
