// The fixed registration order of the module's functions and classes.
#include "surface/registry.hpp"

#include "surface/functions.hpp"

namespace talvorin::surface {

using namespace talvorin::binding;

// The vector is filled once, on the first call, in function_table order; init_body walks it to
// create the module functions in that same order.
const std::vector<PyMethodDef*>& functions() {
    static const std::vector<PyMethodDef*> defs = [] {
        std::vector<PyMethodDef*> v;
        // PyCMethod_New keeps the PyMethodDef pointer inside each function object, so the
        // definitions are heap copies that are never freed.
        for (auto make : function_table()) v.push_back(new PyMethodDef(make()));  // live for the process
        return v;
    }();
    return defs;
}

const std::vector<ClassEntry>& classes() {
    // init_body adds these after the functions, in this order, and stops the import at the first
    // entry whose type() returns null.
    static const std::vector<ClassEntry> entries = {
        {"TokenInfo", &type_object<types::TokenInfo>},
        {"Config", &type_object<config::Config>},
        {"TokenType", &type_object<types::TokenType>},
        {"FileProcessor", &type_object<processing::files::FileProcessor>},
        {"ScoringEngine", &type_object<scoring::eval::ScoringEngine>},
        {"Combination", &type_object<scoring::eval::Combination>},
        {"ProcessingResults", &type_object<processing::ProcessingResults>},
        {"AnalysisResults", &type_object<lib::AnalysisResults>},
    };
    return entries;
}

}  // namespace talvorin::surface
