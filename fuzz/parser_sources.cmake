# The sources of the parsers and file facts with what they need from core:
# no worker pool, no Python, no scoring. Shared by the fuzz and bench projects.
# Expects ROOT to be the repository root.
file(GLOB PARSER_SOURCES CONFIGURE_DEPENDS
     ${ROOT}/src/parsing/object/*.cpp ${ROOT}/src/parsing/dex/*.cpp ${ROOT}/src/parsing/opcodes/*.cpp
     ${ROOT}/src/parsing/executables/*.cpp ${ROOT}/src/types/file_info/*.cpp)
list(APPEND PARSER_SOURCES
     ${ROOT}/src/core/digest.cpp ${ROOT}/src/core/log.cpp ${ROOT}/src/core/unicode.cpp
     ${ROOT}/src/types/tokens/token_info.cpp)

find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
set(PARSER_LIBRARIES PkgConfig::ICU PkgConfig::CRYPTO spdlog::spdlog fmt::fmt)
