/*
 * Both commands go through one helper that loads the recipe, opens the hash cache under the output
 * root and verifies the input files. run_verify turns the outcome into a JSON report, while
 * run_prepare passes the same recipe, sources and output root on to content preparation. An
 * exception from the helper ends either command before it builds a result.
 */
#include "entry/input_commands.h"

#include "content/prepared_content.h"
#include "content/recipes.h"
#include "foundation/paths.h"

namespace vornak::entry {

namespace fs = std::filesystem;

namespace {

struct Verified {
    json recipe;
    fs::path output_root;
    content::VerifiedSources sources;
};

Verified verify(const InputOptions& options) {
    json recipe = content::load_recipe(options.recipes, options.recipe);
    // The resolved root is also returned, so the hash cache and the prepared content share one
    // directory.
    const fs::path output_root = resolve_path(expand_user(options.output_root));
    // Switched off, the cache is neither read nor written.
    content::HashCache cache(output_root / content::HASH_CACHE_NAME, !options.rehash);
    content::VerifiedSources sources = content::verify_sources(recipe, options.code, options.exheader, options.romfs,
                                                               cache, options.rerozavaz_archive);
    return {std::move(recipe), output_root, std::move(sources)};
}

}  // namespace

ordered_json run_verify(const InputOptions& options) {
    const Verified verified = verify(options);
    ordered_json result;
    result["status"] = "verified";
    result["recipe"] = verified.recipe["id"].get<std::string>();
    ordered_json inputs = ordered_json::object();
    // ordered_json keeps insertion order, so the report lists the inputs in the order of
    // INPUT_KINDS.
    for (std::string_view kind : content::INPUT_KINDS) {
        inputs[std::string(kind)] = verified.sources.input(kind).to_json();
    }
    result["inputs"] = std::move(inputs);
    return result;
}

ordered_json run_prepare(const InputOptions& options) {
    const Verified verified = verify(options);
    return content::prepare_content(verified.recipe, verified.sources, verified.output_root);
}

}  // namespace vornak::entry
