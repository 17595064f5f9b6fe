/*
 * Turns installer parameters into configuration files for Salt, Jenkins, Docker and Maven, using
 * templates compiled into the program. TemplateContext flattens the parameters into one JSON
 * object; Write then calls Render, which calls Load to find and parse the template by name, and
 * the finished text goes to an atomic file write. Nothing is cached, so each Load parses again.
 * Templates and context are tied only by key names, so a key must be renamed on both sides
 * together.
 */
#include "quorin/ci/templates.h"

#include <unistd.h>

#include <thread>

#include "quorin/util/files.h"

namespace quorin::ci {
namespace {

using nlohmann::json;

// The format selects the escaper for every placeholder in the source, so it has to match the
// syntax the source is written in.
struct Embedded {
  const char* name;
  TemplateFormat format;
  const char* source;
};

// Placeholders in the YAML and JSON sources carry no quotes of their own, because the escaper
// writes them. The whole ports block sits inside an if, so an empty list leaves no bare "ports:"
// key, and the Docker loop puts a comma after each member but the last to keep the JSON valid. The
// credentials template also reads jenkins_token, which TemplateContext does not supply; its caller
// adds that key first. Names must stay unique, since Load takes the first match.
constexpr Embedded kTemplates[] = {
    {kLocalConfTemplate, TemplateFormat::kYaml,
     R"(file_client: local
file_roots:
  base:
    - /srv/salt
)"},
    {kGrainsTemplate, TemplateFormat::kYaml,
     R"(grains:
  roles:
    - {{ role }}
{% if role == "jenkins-master" %}
  key_store_password: {{ key_store_password }}
{% elif role == "jenkins-agent" %}
  agent_username: {{ agent_username }}
  agent_password: {{ agent_password }}
{% endif %}
)"},
    {kPillarTemplate, TemplateFormat::kYaml,
     R"(salt_user: {{ salt_user }}
salt_user_homedir: {{ salt_user_homedir }}
ssh_user: {{ ssh_user }}
ssh_port: {{ ssh_port }}
jenkins_username: {{ jenkins_username }}
jenkins_email: {{ jenkins_email }}
credential_uuid: {{ credential_uuid }}
git_hostname: {{ git_hostname }}
ssh_authorized_public_key: {{ ssh_authorized_public_key }}
jenkins_url: {{ jenkins_url }}
jenkins_version: {{ jenkins_version }}
executors: {{ executors }}
labels: {{ labels }}
{% if ports %}
ports:
{% for port in ports %}
  {{ port.PortRange }}: {{ port.Protocol }}
{% endfor %}
{% endif %}
)"},
    {kDockerTemplate, TemplateFormat::kJson,
     R"({
  "auths": {
{% for repo in docker_repos %}
    {{ repo.URL }}: {
      "email": {{ repo.Email }},
      "auth": {{ repo.Auth }}
    }{% if not forloop.Last %},{% endif %}
{% endfor %}
  }
}
)"},
    {kMavenTemplate, TemplateFormat::kXml,
     R"(<?xml version="1.0" encoding="UTF-8"?>
<settings xmlns="http://maven.apache.org/SETTINGS/1.0.0"
          xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
          xsi:schemaLocation="http://maven.apache.org/SETTINGS/1.0.0 https://maven.apache.org/xsd/settings-1.0.0.xsd">
  <servers>
    <server>
      <id>velmora-maven-repo</id>
      <username>{{ maven_repo.Username }}</username>
      <password>{{ maven_repo.Password }}</password>
    </server>
  </servers>
  <mirrors>
    <mirror>
      <id>velmora-maven-repo</id>
      <url>{{ maven_repo.URL }}</url>
      <mirrorOf>*</mirrorOf>
    </mirror>
  </mirrors>
</settings>
)"},
    {kCredentialsTemplate, TemplateFormat::kXml,
     R"(<?xml version='1.0' encoding='UTF-8'?>
<com.cloudbees.plugins.credentials.SystemCredentialsProvider plugin="credentials@1.22">
  <domainCredentialsMap class="hudson.util.CopyOnWriteMap$Hash">
    <entry>
      <com.cloudbees.plugins.credentials.domains.Domain>
        <specifications/>
      </com.cloudbees.plugins.credentials.domains.Domain>
      <java.util.concurrent.CopyOnWriteArrayList>
        <com.uber.jenkins.phabricator.credentials.ConduitCredentialsImpl plugin="phabricator-plugin@1.9.7">
          <id>{{ credential_uuid }}</id>
          <description>{{ jenkins_username }}</description>
          <token>{{ jenkins_token }}</token>
          <gateway></gateway>
          <url>{{ team_url }}</url>
        </com.uber.jenkins.phabricator.credentials.ConduitCredentialsImpl>
      </java.util.concurrent.CopyOnWriteArrayList>
    </entry>
  </domainCredentialsMap>
</com.cloudbees.plugins.credentials.SystemCredentialsProvider>
)"},
    {kNpmrcTemplate, TemplateFormat::kText, ""},
};

}  // namespace

// Starting from json::array() keeps an empty list an array instead of null. The member names, such
// as PortRange and URL, are the ones the template loops read.
json TemplateContext(const InitParams& p, int executors) {
  json ports = json::array();
  for (const PortInfo& port : p.Ports) {
    ports.push_back(
        {{"PortRange", port.PortRange}, {"Protocol", port.Protocol}});
  }
  json repos = json::array();
  for (const DockerRepo& r : p.DockerRepos) {
    repos.push_back({{"URL", r.Url}, {"Email", r.Email}, {"Auth", r.Auth}});
  }
  return json{
      {"role", p.Role},
      {"key_store_password", p.KeyStorePassword},
      {"salt_user", p.SaltUser},
      {"salt_user_homedir", p.SaltUserHomeDir},
      {"ssh_user", p.SSHUser},
      {"ssh_port", p.SSHPort},
      {"jenkins_username", p.JenkinsUsername},
      {"jenkins_email", p.JenkinsEmail},
      {"credential_uuid", p.CredentialUUID},
      {"team_url", p.TeamUrl},
      {"git_hostname", p.GitHostname},
      {"ssh_authorized_public_key", p.SSHAuthorizedPublicKey},
      {"ports", ports},
      {"jenkins_url", p.JenkinsURL},
      // Quoted in the pillar like the other values.
      {"executors", std::to_string(executors)},
      {"labels", "linux"},
      {"jenkins_version", p.JenkinsVersion},
      {"agent_username", p.AgentUsername},
      {"agent_password", p.AgentPassword},
      {"docker_repos", repos},
      // Maven refuses a mirror address without a scheme; the repository
      // is served over TLS, as `config maven` writes it.
      {"maven_repo",
       {{"URL", p.MavenRepo.Url.empty() ||
                        p.MavenRepo.Url.rfind("https://", 0) == 0 ||
                        p.MavenRepo.Url.rfind("http://", 0) == 0
                    ? p.MavenRepo.Url
                    : "https://" + p.MavenRepo.Url},
        {"Username", p.MavenRepo.Username},
        {"Password", p.MavenRepo.Password}}},
  };
}

json TemplateContext(const InitParams& p) {
  // The standard library returns 0 when the processor count cannot be determined; one executor is
  // used then, so the pillar never asks for zero.
  const unsigned n = std::thread::hardware_concurrency();
  return TemplateContext(p, n == 0 ? 1 : static_cast<int>(n));
}

// Compares the name's text with each table entry in turn. The caller shares ownership of the
// parsed template and can render it repeatedly with different contexts.
Result<std::shared_ptr<const Template>> Load(const std::string& name) {
  for (const Embedded& t : kTemplates) {
    if (name == t.name) return Template::Parse(t.name, t.source, t.format);
  }
  return MakeError("template " + name + " not found");
}

Result<std::string> Render(const json& context, const std::string& name) {
  Result<std::shared_ptr<const Template>> tmpl = Load(name);
  // A lookup or parse error is passed on unchanged, so the caller sees the same message as from
  // Load.
  if (!tmpl.ok()) return tmpl.error();
  return tmpl.value()->Render(context);
}

Error Write(const std::string& path, const json& context,
            const std::string& name, unsigned mode) {
  // The text is completed in memory before the path is touched, so an unknown name or a value the
  // format cannot carry returns here without any file being written.
  Result<std::string> text = Render(context, name);
  if (!text.ok()) return text.error();
  return util::WriteFileAtomic(path, text.value(), static_cast<mode_t>(mode));
}

}  // namespace quorin::ci
