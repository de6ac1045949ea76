// Python surface of Config.
#include "surface/classes.hpp"

namespace talvorin::binding {

using config::Config;

namespace {

// Constructor behind Config(...): every argument is optional, so one that is left out reaches the
// builder empty and the builder settles its value.
Result<Config> new_config(std::optional<uint64_t> min_string_len, std::optional<uint64_t> max_string_len,
                          std::optional<uint64_t> max_file_size_mb, std::optional<bool> recursive,
                          std::optional<std::vector<std::string>> extensions, std::optional<bool> extract_opcodes,
                          std::optional<bool> debug, std::optional<uint64_t> max_file_count) {
    // Only extensions is moved; the other fields are scalars in optionals and cost nothing to
    // copy.
    config::InternalConfigBuilder b{min_string_len, max_string_len, max_file_size_mb, recursive,
                                    std::move(extensions), extract_opcodes, debug, max_file_count};
    // build() runs on the moved-from builder, and its Result is returned unchanged, so a value the
    // builder rejects fails the constructor instead of making a Config.
    return std::move(b).build();
}

// Config.create: the same conversions with every parameter required.
Result<Config> create_config(std::optional<uint64_t> min_string_len, std::optional<uint64_t> max_string_len,
                             std::optional<uint64_t> max_file_size_mb, std::optional<bool> recursive,
                             std::optional<std::vector<std::string>> extensions, std::optional<bool> extract_opcodes,
                             std::optional<bool> debug, std::optional<uint64_t> max_file_count) {
    // Forwards to new_config, so create() and the constructor produce the same Config for the same
    // arguments; only the registered signature differs.
    return new_config(min_string_len, max_string_len, max_file_size_mb, recursive, std::move(extensions),
                      extract_opcodes, debug, max_file_count);
}

// Returns validate()'s own Result, so its error reaches the Python caller unchanged.
Result<> config_validate(Shared<Config>& self) { return self->validate(); }

PyTypeObject* build_config() {
    return ClassBuilder<Config>("Config")
        .init<&new_config,
              "Config(min_string_len=None, max_string_len=None, max_file_size_mb=None, recursive=None, "
              "extensions=None, extract_opcodes=None, debug=None, max_file_count=None)\n--\n\n">()
        .field<&Config::min_string_len>("min_string_len")
        .field<&Config::max_string_len>("max_string_len")
        .field<&Config::max_file_size_mb>("max_file_size_mb")
        .field<&Config::max_file_count>("max_file_count")
        .field<&Config::recursive>("recursive")
        .field<&Config::extensions>("extensions")
        .field<&Config::extract_opcodes>("extract_opcodes")
        .field<&Config::debug>("debug")
        .static_method<&create_config,
                       "create(min_string_len, max_string_len, max_file_size_mb, recursive, extensions, "
                       "extract_opcodes, debug, max_file_count)\n--\n\n">()
        .method<&config_validate, "validate($self)\n--\n\n">()
        .build();
}

}  // namespace

template <>
PyTypeObject* type_object<Config>() {
    // Builds the class through build_config on the first request and hands back the cached type on
    // later calls.
    return cached_type<Config>(&build_config);
}

}  // namespace talvorin::binding
