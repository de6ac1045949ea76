// Python surface of ProcessingResults and FileProcessor.
#include "surface/classes.hpp"

namespace talvorin::binding {

using processing::ProcessingResults;
using processing::files::FileProcessor;
using types::FileInfo;
using types::TokenMap;

namespace {

// ---- ProcessingResults ----------------------------------------------------------

ProcessingResults new_results() { return {}; }

// Each count is the size of the matching container at the time of the call; these read-only
// queries take Shared while the changing methods below take Exclusive.
uint64_t file_count(Shared<ProcessingResults>& self) { return self->file_infos.size(); }
uint64_t string_count(Shared<ProcessingResults>& self) { return self->strings.size(); }
uint64_t utf16string_count(Shared<ProcessingResults>& self) { return self->utf16strings.size(); }
uint64_t opcode_count(Shared<ProcessingResults>& self) { return self->opcodes.size(); }
void results_deduplicate(Exclusive<ProcessingResults>& self) { self->deduplicate(); }
// `other` arrives as a copy taken under a shared hold: the caller's object never changes.
void results_merge(Exclusive<ProcessingResults>& self, ProcessingResults other) { self->merge(std::move(other)); }

// Python sees a no-argument constructor that yields empty results, four data fields and six
// methods; classes() lists this type as ProcessingResults, and module initialisation reaches this
// builder through type_object.
PyTypeObject* build_results() {
    return ClassBuilder<ProcessingResults>("ProcessingResults")
        .init<&new_results, "ProcessingResults()\n--\n\n">()
        .field<&ProcessingResults::file_infos>("file_infos")
        .field<&ProcessingResults::strings>("strings")
        .field<&ProcessingResults::utf16strings>("utf16strings")
        .field<&ProcessingResults::opcodes>("opcodes")
        .method<&file_count, "get_file_count($self)\n--\n\n">()
        .method<&string_count, "get_string_count($self)\n--\n\n">()
        .method<&utf16string_count, "get_utf16string_count($self)\n--\n\n">()
        .method<&opcode_count, "get_opcode_count($self)\n--\n\n">()
        .method<&results_deduplicate, "deduplicate($self)\n--\n\n">()
        .method<&results_merge, "merge($self, other)\n--\n\n">()
        .build();
}

// ---- FileProcessor ------------------------------------------------------------------

Result<FileProcessor> new_processor(std::optional<config::Config> config) {
    // config=None arrives as an empty optional, and an error Result from FileProcessor::create is
    // returned unchanged as the constructor's outcome.
    return FileProcessor::create(std::move(config));
}

Result<ProcessingResults> parse_sample_dir(Exclusive<FileProcessor>& self, std::string dir) {
    return self->parse_sample_dir(dir);
}
void processor_clear_context(Exclusive<FileProcessor>& self) { self->clear_context(); }
Result<bool> process_file_with_checks(Exclusive<FileProcessor>& self, std::string file_path) {
    return self->process_file_with_checks(file_path);
}
void deduplicate_strings(Exclusive<FileProcessor>& self) { self->deduplicate_strings(); }

// Unlike the other FileProcessor methods this one takes Shared. The single-file result becomes a
// Python 4-tuple in the order file info, strings, utf16strings, opcodes; its parts are moved out
// because r is a local that ends on return.
Result<std::tuple<FileInfo, TokenMap, TokenMap, TokenMap>> process_single_file(Shared<FileProcessor>& self,
                                                                               std::string file_path) {
    auto r = self->process_single_file(file_path);
    // A failure is re-wrapped as the error of the tuple-typed Result, so no tuple is built.
    if (!r) return std::move(r).error();
    auto& s = r.value();
    return std::tuple{std::move(s.file_info), std::move(s.strings), std::move(s.utf16strings), std::move(s.opcodes)};
}

// The five Python methods keep their C++ names except processor_clear_context, which is exposed as
// clear_context; the init signature gives config a default of None.
PyTypeObject* build_processor() {
    return ClassBuilder<FileProcessor>("FileProcessor")
        .init<&new_processor, "FileProcessor(config=None)\n--\n\n">()
        .method<&parse_sample_dir, "parse_sample_dir($self, dir)\n--\n\n">()
        .method<&processor_clear_context, "clear_context($self)\n--\n\n">()
        .method<&process_file_with_checks, "process_file_with_checks($self, file_path)\n--\n\n">()
        .method<&deduplicate_strings, "deduplicate_strings($self)\n--\n\n">()
        .method<&process_single_file, "process_single_file($self, file_path)\n--\n\n">()
        .build();
}

}  // namespace

// Both specialisations hand their builder to cached_type; classes() lists these types, so module
// initialisation reaches them through ClassEntry::type.
template <>
PyTypeObject* type_object<ProcessingResults>() {
    return cached_type<ProcessingResults>(&build_results);
}

template <>
PyTypeObject* type_object<FileProcessor>() {
    return cached_type<FileProcessor>(&build_processor);
}

}  // namespace talvorin::binding
