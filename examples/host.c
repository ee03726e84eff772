/*
 * A minimal host of libKvTQ: signs in, starts the message connection,
 * answers the requests that arrive for the station and writes the station's
 * topic as a QR-code bitmap.
 *
 *   kvtq_example_host <base-url> <user> <password> <qr-file> [seconds]
 *
 * Runs for the given number of seconds (default 30), or until it has
 * answered one request when seconds is 0. Prints one line per step.
 */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "KvTQ.h"

static atomic_int answered = 0;

/* Called on the library's worker thread for every request for this station. */
static KvBool HandleRequest(void *context, const char *request, char *answer) {
    const char *station = (const char *)context;
    printf("request: %s\n", request);
    fflush(stdout);
    snprintf(answer, KVTQ_ANSWER_BUFFER_SIZE,
             "{\"code\":\"0\",\"msg\":\"handled by %s\",\"bytes\":%zu}", station, strlen(request));
    answered = 1;
    return 1;
}

static void Pause(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s <base-url> <user> <password> <qr-file> [seconds]\n", argv[0]);
        return 2;
    }
    const long seconds = argc > 5 ? atol(argv[5]) : 30;
    static char text[1024];
    static char topic[1024];
    static char station[] = "example-host";

    SetRegUrl(argv[1]);
    SetBusinessPhone("example-station");
    SetMsgInFun(HandleRequest, station);

    if (!TQLogin(argv[2], argv[3], text)) {
        printf("sign-in failed: %s\n", text);
        return 1;
    }
    GetThisTopic(topic);
    printf("signed in, topic: %s\n", topic);
    fflush(stdout);

    GetQrBmp(argv[4], topic, 4);
    printf("qr bitmap: %s\n", argv[4]);
    fflush(stdout);

    if (!TQInit(text)) {
        printf("connection failed: %s\n", text);
        return 1;
    }
    printf("connected, waiting for requests\n");
    fflush(stdout);

    for (long waited = 0; seconds == 0 ? !answered : waited < seconds * 1000; waited += 100)
        Pause(100);
    if (seconds == 0) Pause(500); /* let the answer leave */
    printf("done\n");
    return 0;
}
