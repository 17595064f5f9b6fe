#pragma once

// The installer's embedded templates, their context and the writer that
// renders one to a file.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "quorin/ci/params.h"
#include "quorin/ci/template_engine.h"
#include "quorin/util/error.h"

namespace quorin::ci {

inline constexpr const char* kLocalConfTemplate = "ci/local.conf";
inline constexpr const char* kGrainsTemplate = "ci/grains.conf";
inline constexpr const char* kPillarTemplate = "ci/ci-params.sls";
inline constexpr const char* kDockerTemplate = "ci/docker.json";
inline constexpr const char* kMavenTemplate = "ci/maven.xml";
inline constexpr const char* kCredentialsTemplate = "ci/credentials.xml";
inline constexpr const char* kNpmrcTemplate = "ci/npmrc.ini";

// The values every template can use, built from the parameters;
// `executors` is the host's processor count.
nlohmann::json TemplateContext(const InitParams& p, int executors);
// The context with the host's processor count.
nlohmann::json TemplateContext(const InitParams& p);

// The named embedded template, parsed; an error for an unknown name.
Result<std::shared_ptr<const Template>> Load(const std::string& name);

// The named template rendered.
Result<std::string> Render(const nlohmann::json& context,
                           const std::string& name);

// Renders the template and writes it to `path` atomically (a failed render
// leaves an existing file as it was), owner-only unless `mode` says else.
Error Write(const std::string& path, const nlohmann::json& context,
            const std::string& name, unsigned mode = 0600);

}  // namespace quorin::ci
