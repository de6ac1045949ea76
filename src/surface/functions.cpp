// Module functions. Each is a plain function over core values; the binding
// layer matches, converts and guards.
#include "surface/functions.hpp"

#include "parsing/executables/pe_info.hpp"
#include "processing/files/scanners.hpp"
#include "surface/classes.hpp"

namespace talvorin::surface {

using namespace talvorin::binding;
using types::TokenMap;

namespace {

Result<std::tuple<TokenMap, TokenMap>> extract_strings(ByteBuffer file_data, uint64_t min_len,
                                                       std::optional<uint64_t> max_len) {
    if (min_len == 0) return value_error("min_string_len must be at least 1");
    const uint64_t max = max_len.value_or(UINT64_MAX);
    return std::tuple{processing::files::extract_and_count_ascii_strings(file_data.data, min_len, max),
                      processing::files::extract_and_count_utf16_strings(file_data.data, min_len, max)};
}

Result<types::FileInfo> get_file_info(BytesArg file_data) { return types::get_file_info(file_data.data); }

Result<> get_pe_info(BytesArg file_data, Exclusive<types::FileInfo>& fi) {
    return parsing::executables::get_pe_info(file_data.data, *fi);
}

// The doc names our own PE parser.
const char* get_pe_info_doc() {
    static const std::string doc = "get_pe_info(file_data, fi)\n--\n\nGet different PE attributes and hashes using " +
                                   std::string(parsing::executables::kPeParserName);
    return doc.c_str();
}

template <auto Fn>
PyMethodDef (*function(const char* doc))() {
    static const char* stored = doc;
    return [] { return method_def<Fn, false>(stored); };
}

}  // namespace

const std::vector<FunctionMaker>& function_table() {
    static const std::vector<FunctionMaker> table = {
        function<&extract_strings>("extract_strings(file_data, min_len, max_len)\n--\n\n"),
        function<&get_file_info>("get_file_info(file_data)\n--\n\n"),
        function<&get_pe_info>(get_pe_info_doc()),
    };
    return table;
}

}  // namespace talvorin::surface
