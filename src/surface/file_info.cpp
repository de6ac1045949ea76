// Python surface of FileInfo: no constructor; not a module attribute, the class
// is made the first time a record is returned.
#include "surface/classes.hpp"

namespace talvorin::binding {

using types::FileInfo;

namespace {

PyTypeObject* build_file_info() {
    return ClassBuilder<FileInfo>("FileInfo")
        .field<&FileInfo::imphash>("imphash")
        .field<&FileInfo::exports>("exports")
        .field<&FileInfo::sha256>("sha256")
        .field<&FileInfo::size>("size")
        .field<&FileInfo::magic>("magic")
        .str<&types::file_info_str>()
        .build();
}

}  // namespace

template <>
PyTypeObject* type_object<FileInfo>() {
    return cached_type<FileInfo>(&build_file_info);
}

}  // namespace talvorin::binding
