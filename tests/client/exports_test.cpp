// The shipped export set: the built shared object offers exactly the fourteen
// C functions of KvTQ.h, each resolvable by name, and nothing else.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

namespace {

const std::set<std::string> kExports = {
    "ClearDLL",    "GetPhoneCode", "GetQrBmp",      "GetThisTopic",    "SetBusinessPhone",
    "SetMsgInFun", "SetRegUrl",    "SetSingleLink", "TQGetReg",        "TQInit",
    "TQLogin",     "TQReg",        "TQRegEx",       "_SetSingleLinkX",
};

// Every symbol the object defines in its dynamic symbol table, read from the
// file itself, so a name hidden from dlsym by another copy cannot mislead.
std::set<std::string> DefinedDynamicSymbols(const char* path) {
    std::set<std::string> names;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) ADD_FAILURE() << "cannot open " << path;
    if (fd < 0) return names;
    struct stat st {};
    fstat(fd, &st);
    void* map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) ADD_FAILURE() << "cannot map " << path;
    if (map == MAP_FAILED) return names;

    const auto* base = static_cast<const unsigned char*>(map);
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(base);
    EXPECT_EQ(std::memcmp(header->e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header->e_ident[EI_CLASS], ELFCLASS64);
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(base + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const char* strings =
            reinterpret_cast<const char*>(base + sections[sections[i].sh_link].sh_offset);
        const auto* symbols = reinterpret_cast<const Elf64_Sym*>(base + sections[i].sh_offset);
        const std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
        for (std::size_t s = 1; s < count; ++s) {
            if (symbols[s].st_shndx == SHN_UNDEF) continue;
            const unsigned bind = ELF64_ST_BIND(symbols[s].st_info);
            if (bind != STB_GLOBAL && bind != STB_WEAK) continue;
            names.insert(strings + symbols[s].st_name);
        }
    }
    munmap(map, static_cast<std::size_t>(st.st_size));
    return names;
}

TEST(SharedObjectExportsTest, TheSharedObjectDefinesExactlyTheFourteenFunctions) {
    EXPECT_EQ(DefinedDynamicSymbols(KVTQ_LIBRARY_PATH), kExports);
}

TEST(SharedObjectExportsTest, EachExportResolvesByNameInTheLoadedObject) {
    void* library = dlopen(KVTQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const std::string& name : kExports) {
        void* entry = dlsym(library, name.c_str());
        EXPECT_NE(entry, nullptr) << name;
        Dl_info info{};
        // The entry must be the object's own, not one found in the process.
        if (entry && dladdr(entry, &info)) {
            EXPECT_NE(std::strstr(info.dli_fname, "libKvTQ"), nullptr) << name;
        }
    }
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
