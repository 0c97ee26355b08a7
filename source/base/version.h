// The program's version texts and the description of the build: which
// compiler built it, and for which architecture and target.
#ifndef QEL_BASE_VERSION_H
#define QEL_BASE_VERSION_H

// Four numbers joined by full stops, followed by the pre-release suffix.
#define QEL_VERSION_NUMBERS "1.37.0.0"
#define QEL_VERSION_PRERELEASE "-beta.4"
#define QEL_VERSION_STRING QEL_VERSION_NUMBERS QEL_VERSION_PRERELEASE

// The product version that the benchmark texts name.
#define QEL_PRODUCT_VERSION "3.7"

#define QEL_VERSION_STRINGIFY_(x) #x
#define QEL_VERSION_STRINGIFY(x) QEL_VERSION_STRINGIFY_(x)

// The compiler that built the program: its name and version as one text
// (QEL_COMPILER_NAME), and the same as an identification that is written
// directly after a version text (QEL_COMPILER_VER, led by a full stop).
#if defined(__clang__)
#define QEL_COMPILER_VERSION_NUMBERS                                                                         \
    QEL_VERSION_STRINGIFY(__clang_major__)                                                                   \
    "." QEL_VERSION_STRINGIFY(__clang_minor__) "." QEL_VERSION_STRINGIFY(__clang_patchlevel__)
#define QEL_COMPILER_NAME "clang " QEL_COMPILER_VERSION_NUMBERS
#define QEL_COMPILER_VER ".clang-" QEL_COMPILER_VERSION_NUMBERS
#elif defined(__GNUC__)
#define QEL_COMPILER_VERSION_NUMBERS                                                                         \
    QEL_VERSION_STRINGIFY(__GNUC__)                                                                          \
    "." QEL_VERSION_STRINGIFY(__GNUC_MINOR__) "." QEL_VERSION_STRINGIFY(__GNUC_PATCHLEVEL__)
#define QEL_COMPILER_NAME "g++ " QEL_COMPILER_VERSION_NUMBERS
#define QEL_COMPILER_VER ".gcc-" QEL_COMPILER_VERSION_NUMBERS
#else
#define QEL_COMPILER_NAME "unknown compiler"
#define QEL_COMPILER_VER ".unknown-compiler"
#endif

// The architecture the program was built for.
#if defined(__x86_64__)
#define QEL_BUILD_ARCH "x86_64"
#elif defined(__i386__)
#define QEL_BUILD_ARCH "i386"
#elif defined(__aarch64__)
#define QEL_BUILD_ARCH "aarch64"
#elif defined(__arm__)
#define QEL_BUILD_ARCH "arm"
#elif defined(__powerpc64__)
#define QEL_BUILD_ARCH "ppc64"
#elif defined(__riscv) && __riscv_xlen == 64
#define QEL_BUILD_ARCH "riscv64"
#elif defined(__s390x__)
#define QEL_BUILD_ARCH "s390x"
#else
#define QEL_BUILD_ARCH "unknown architecture"
#endif

// The operating system and architecture it was built and optimised for.
#if defined(__linux__)
#define QEL_BUILD_SYSTEM "Linux"
#elif defined(__APPLE__)
#define QEL_BUILD_SYSTEM "macOS"
#elif defined(__unix__)
#define QEL_BUILD_SYSTEM "Unix"
#else
#define QEL_BUILD_SYSTEM "unknown system"
#endif

#if defined(__LP64__) || defined(_LP64)
#define QEL_BUILD_TARGET QEL_BUILD_SYSTEM " " QEL_BUILD_ARCH " 64bit"
#else
#define QEL_BUILD_TARGET QEL_BUILD_SYSTEM " " QEL_BUILD_ARCH " 32bit"
#endif

#endif
