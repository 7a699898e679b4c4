#include "library_location.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "system_versions.h"

namespace norvek::check {
namespace {

constexpr const char* LIBRARY_FILE = "libNorvek.so";

bool isFile(const std::string& path) {
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::vector<std::pair<std::string, std::string>> javaLibraryPath() {
    std::vector<std::pair<std::string, std::string>> path;
    if (const char* ld = std::getenv("LD_LIBRARY_PATH")) {
        std::stringstream entries(ld);
        std::string entry;
        while (std::getline(entries, entry, ':')) {
            if (!entry.empty()) path.emplace_back(entry, "LD_LIBRARY_PATH");
        }
    }
    const std::string triplet = NORVEK_CHECK_TRIPLET;
    path.emplace_back("/usr/java/packages/lib", "Java's default");
    if (!triplet.empty()) {
        path.emplace_back("/usr/lib/" + triplet + "/jni", "Java's default (Debian's JNI place)");
        path.emplace_back("/lib/" + triplet, "Java's default");
        path.emplace_back("/usr/lib/" + triplet, "Java's default");
    }
    path.emplace_back("/usr/lib/jni", "Java's default");
    path.emplace_back("/lib", "Java's default");
    path.emplace_back("/usr/lib", "Java's default");
    return path;
}

}  // namespace

std::string elfArchitecture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[EI_NIDENT + 4] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return "";
    if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return "";
    const bool wide = header[EI_CLASS] == ELFCLASS64;
    // e_machine follows e_type; both are in the file's own byte order.
    const unsigned char* m = header + EI_NIDENT + 2;
    const unsigned machine =
        header[EI_DATA] == ELFDATA2MSB ? (m[0] << 8 | m[1]) : (m[1] << 8 | m[0]);
    switch (machine) {
        case EM_X86_64: return wide ? "x86-64" : "x32";
        case EM_386: return "i386";
        case EM_AARCH64: return "arm64";
        case EM_ARM: return "armhf";
        case EM_RISCV: return wide ? "riscv64" : "riscv32";
        case EM_PPC64: return "ppc64";
        case EM_S390: return "s390x";
        default: return "machine " + std::to_string(machine) + (wide ? ", 64-bit" : ", 32-bit");
    }
}

LibraryReport locateLibrary() {
    LibraryReport report;
    report.architecture = elfArchitecture("/proc/self/exe");
    for (const auto& [directory, source] : javaLibraryPath()) {
        LibraryDirectory entry{directory, source, false, "", ""};
        const std::string file = directory + "/" + LIBRARY_FILE;
        entry.present = isFile(file);
        if (entry.present) {
            entry.architecture = elfArchitecture(file);
            entry.version = libraryFileVersion(file);
        }
        if (entry.present && !report.loaded) report.loaded = report.searched.size();
        report.searched.push_back(entry);
    }
    const std::string installed = NORVEK_CHECK_JNI_DIR;
    const bool searched = std::any_of(report.searched.begin(), report.searched.end(),
                                      [&](const auto& e) { return e.directory == installed; });
    if (!searched) report.installedHere = installed;
    return report;
}

}  // namespace norvek::check
