// Python surface of ScoringEngine, Combination and AnalysisResults. None of the
// three can be constructed from Python.
#include "scoring/eval/filter_opcodes.hpp"
#include "scoring/eval/filter_strings.hpp"
#include "scoring/eval/rule_strings.hpp"
#include "surface/classes.hpp"

namespace talvorin::binding {

using lib::AnalysisResults;
using scoring::eval::Blacklist;
using scoring::eval::Combination;
using scoring::eval::ScoringEngine;
using types::TokenInfo;
using types::TokenMap;

namespace {

using TokenList = std::vector<TokenInfo>;

// ---- ScoringEngine ----------------------------------------------------------------

Result<std::pair<std::vector<std::string>, uint64_t>> generate_rule_strings(Shared<ScoringEngine>& self,
                                                                            double high_scoring,
                                                                            uint64_t strings_per_rule,
                                                                            TokenList string_elements, bool comments) {
    // The engine is read through Shared and every argument is forwarded; string_elements is taken
    // by value from Python and moved into the free function.
    return scoring::eval::generate_rule_strings(*self, high_scoring, strings_per_rule, std::move(string_elements),
                                                comments);
}

// Unlike filter_string_set below, which takes Exclusive, this takes the engine through Shared; the
// opcode list is moved into the free function.
Result<TokenList> filter_opcode_set(Shared<ScoringEngine>& self, TokenList opcode_set) {
    return scoring::eval::filter_opcode_set(*self, std::move(opcode_set));
}

// Exposed to Python as clear_context, the same name FileProcessor uses for its own method.
void engine_clear_context(Exclusive<ScoringEngine>& self) { scoring::eval::clear_context(*self); }

Result<TokenList> filter_string_set(Exclusive<ScoringEngine>& self, TokenList tokens) {
    return scoring::eval::filter_string_set(*self, std::move(tokens));
}

// The return type is deduced from scoring::eval::sample_string_evaluation, so this wrapper follows
// that function's signature without change.
auto sample_string_evaluation(Exclusive<ScoringEngine>& self, TokenMap token_stats) {
    return scoring::eval::sample_string_evaluation(*self, std::move(token_stats));
}

// Python sees the entries; setting them builds the lookup index with them.
const Blacklist& get_blacklist(const ScoringEngine& e) { return e.pestudio_strings.entries(); }
// The setter takes a whole Blacklist by value and replaces the stored one with it.
void set_blacklist(ScoringEngine& e, Blacklist value) { e.pestudio_strings = std::move(value); }

PyTypeObject* build_engine() {
    // Thirteen members are exposed: twelve plain fields and pestudio_strings, the only one routed
    // through get_blacklist and set_blacklist. Five methods follow, with engine_clear_context
    // renamed to clear_context.
    return ClassBuilder<ScoringEngine>("ScoringEngine")
        .field<&ScoringEngine::good_strings_db>("good_strings_db")
        .field<&ScoringEngine::good_imphashes_db>("good_imphashes_db")
        .field<&ScoringEngine::good_exports_db>("good_exports_db")
        .field<&ScoringEngine::string_scores>("string_scores")
        .field<&ScoringEngine::good_opcodes_db>("good_opcodes_db")
        .property<&get_blacklist, &set_blacklist>("pestudio_strings")
        .field<&ScoringEngine::pestudio_marker>("pestudio_marker")
        .field<&ScoringEngine::base64strings>("base64strings")
        .field<&ScoringEngine::hex_enc_strings>("hex_enc_strings")
        .field<&ScoringEngine::reversed_strings>("reversed_strings")
        .field<&ScoringEngine::excludegood>("excludegood")
        .field<&ScoringEngine::min_score>("min_score")
        .field<&ScoringEngine::superrule_overlap>("superrule_overlap")
        .method<&generate_rule_strings,
                "generate_rule_strings($self, high_scoring, strings_per_rule, string_elements, comments)\n--\n\n">()
        .method<&filter_opcode_set, "filter_opcode_set($self, opcode_set)\n--\n\n">()
        .method<&engine_clear_context, "clear_context($self)\n--\n\n">()
        .method<&filter_string_set, "filter_string_set($self, tokens)\n--\n\n">()
        .method<&sample_string_evaluation, "sample_string_evaluation($self, token_stats)\n--\n\n">()
        .build();
}

// ---- Combination and AnalysisResults ------------------------------------------------------

PyTypeObject* build_combination() {
    // Only the three data members are exposed; there are no methods.
    return ClassBuilder<Combination>("Combination")
        .field<&Combination::count>("count")
        .field<&Combination::strings>("strings")
        .field<&Combination::files>("files")
        .build();
}

PyTypeObject* build_analysis_results() {
    // The ten fields come as combis and superrules pairs for strings, utf16 and opcodes, followed
    // by the four file_ entries.
    return ClassBuilder<AnalysisResults>("AnalysisResults")
        .field<&AnalysisResults::string_combis>("string_combis")
        .field<&AnalysisResults::string_superrules>("string_superrules")
        .field<&AnalysisResults::utf16_combis>("utf16_combis")
        .field<&AnalysisResults::utf16_superrules>("utf16_superrules")
        .field<&AnalysisResults::opcode_combis>("opcode_combis")
        .field<&AnalysisResults::opcode_superrules>("opcode_superrules")
        .field<&AnalysisResults::file_strings>("file_strings")
        .field<&AnalysisResults::file_opcodes>("file_opcodes")
        .field<&AnalysisResults::file_utf16strings>("file_utf16strings")
        .field<&AnalysisResults::file_infos>("file_infos")
        .build();
}

}  // namespace

// As in processing.cpp, each type comes from its builder through cached_type and is reached from
// module initialisation via the classes() entry of the same name.
template <>
PyTypeObject* type_object<ScoringEngine>() {
    return cached_type<ScoringEngine>(&build_engine);
}

template <>
PyTypeObject* type_object<Combination>() {
    return cached_type<Combination>(&build_combination);
}

template <>
PyTypeObject* type_object<AnalysisResults>() {
    return cached_type<AnalysisResults>(&build_analysis_results);
}

}  // namespace talvorin::binding
