/*
 * Carries out the credential commands: gathers credential data, puts it into a request, calls the
 * platform and prints the outcome. Data comes from standard input, an argument, a file, the AWS
 * profile or a provider's interactive flow. Create, Update and Delete hand their call's status and
 * response to Finish, and List does so for its table. Failures before the call, such as unreadable
 * input or text that does not parse, end the command with a message, so nothing is sent.
 */
#include "quorin/credential/commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <thread>

#include "quorin/credential/azure_flow.h"
#include "quorin/credential/cloud_credential.h"
#include "quorin/credential/gce_flow.h"
#include "quorin/platform/client.h"
#include "quorin/platform/status_printer.h"
#include "quorin/platform/time_format.h"
#include "quorin/term/printer.h"
#include "quorin/util/exit_status.h"
#include "quorin/util/files.h"
#include "quorin/util/table.h"

namespace quorin::credential {
namespace {

namespace vc = ::velmora::credential::v1beta1;

// The order matters: the response is worth printing only once the call itself is known to have
// succeeded, so a failed call ends the command first.
template <typename Response>
void Finish(Seams& seams, const platform::Client& client,
            const grpc::Status& rpc, const Response& response) {
  term::ExitOnError(seams, client.CallError(rpc));
  platform::PrintStatus(seams, response);
}

void SendCreate(Seams& seams, const vc::CredentialCreateRequest& request) {
  auto client = platform::ClientOrDie(seams);
  ::velmora::dtypes::VoidResponse response;
  auto context = client->Context();
  // The call runs while the arguments are evaluated. Finish takes the response by reference, so it
  // sees the filled message whatever order the compiler evaluates them in.
  Finish(seams, *client,
         client->CloudCredential().Create(context.get(), request, &response),
         response);
}

// A parse failure's message: what is wrong with temporary credentials, the
// command's own message for everything else.
const char* ParseFailure(const Error& error) {
  return ErrorText(error) == kTemporaryAwsCredential ? kTemporaryAwsCredential
                                                     : kFailedToParse;
}

}  // namespace

// An empty variable counts as unset. With AWS_PROFILE="" and AWS_DEFAULT_PROFILE="dev" the profile
// is dev and named_by is AWS_DEFAULT_PROFILE; with neither set, named_by stays empty.
AwsProfile AwsProfileFrom(const Environ& environ, const std::string& home) {
  AwsProfile where;
  where.file = environ.GetOr("AWS_SHARED_CREDENTIALS_FILE");
  if (where.file.empty()) where.file = home + "/.aws/credentials";
  for (const char* name : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    const std::string value = environ.GetOr(name);
    if (!value.empty()) {
      where.profile = value;
      where.named_by = name;
      // Stops at the first variable with a value, which gives AWS_PROFILE precedence.
      break;
    }
  }
  return where;
}

Result<std::string> ReadInput(Seams& seams) {
  std::istream& in = *seams.in;
  // Cleared so that a value left by an earlier call is not reported as the reason for a failed
  // read.
  errno = 0;
  std::string text{std::istreambuf_iterator<char>(in),
                   std::istreambuf_iterator<char>()};
  // std::cin reads through stdio: a failed read shows only in ferror.
  const bool failed = in.bad() || (&in == &std::cin && std::ferror(stdin));
  if (failed) {
    return MakeError(std::string("read /dev/stdin: ") +
                     (errno != 0 ? std::strerror(errno) : "read error"));
  }
  return text;
}

// Returns its errors to the caller, unlike Create, which ends the command on them and words parse
// failures through ParseFailure.
Result<CredentialMap> ReadCloudCredential(Seams& seams,
                                          const std::string& provider) {
  Result<std::string> text = ReadInput(seams);
  if (!text.ok()) return text.error();
  return ParseCloudCredential(text.value(), provider);
}

void Create(Seams& seams, const std::string& name,
            const std::string& provider) {
  vc::CredentialCreateRequest request;
  request.set_name(name);
  request.set_provider(provider);
  // At a terminal nothing is read from standard input, and a provider without a flow returns with
  // no request sent.
  if (seams.stdin_is_terminal) {
    // The provider's own flow; other providers do nothing.
    if (provider == "aws") CreateAWSCredential(seams, std::move(request));
    // The aws branch above never returns, so the request it moved from is not used again here.
    if (provider == "gce" || provider == "azure") {
      CredentialMap data = provider == "gce"
                               ? RunGceFlow(seams)
                               : RunAzureFlow(seams, name, [](auto wait) {
                                   std::this_thread::sleep_for(wait);
                                 });
      // The same request carries the name and provider set above; the flow supplies only the data.
      request.mutable_data()->insert(data.begin(), data.end());
      SendCreate(seams, request);
      seams.exiter->Exit(kExitOk);
    }
    return;
  }
  Result<std::string> text = ReadInput(seams);
  // A read failure ends the command with its own text, before an empty or partial input could be
  // parsed.
  term::ExitOnError(seams, text.error());
  Result<CredentialMap> data = ParseCloudCredential(text.value(), provider);
  if (!data.ok()) term::Fatalln(seams, {ParseFailure(data.error())});
  request.mutable_data()->insert(data.value().begin(), data.value().end());
  SendCreate(seams, request);
}

void Update(Seams& seams, const std::string& name, const std::string& provider,
            const std::string& credential, const std::string& file_path) {
  std::string text = credential;
  // A file path takes precedence, so the credential argument is ignored when both are given.
  if (!file_path.empty()) {
    Result<std::string> content = util::ReadFile(file_path);
    term::ExitOnError(seams, content.error());
    text = content.value();
  }
  Result<CredentialMap> data = ParseCloudCredential(text, provider);
  // Checked before the client is created, so a bad credential ends the command without contacting
  // the platform.
  if (!data.ok()) term::Fatalln(seams, {ParseFailure(data.error())});
  vc::CredentialUpdateRequest request;
  request.set_name(name);
  request.set_provider(provider);
  request.mutable_data()->insert(data.value().begin(), data.value().end());

  auto client = platform::ClientOrDie(seams);
  ::velmora::dtypes::VoidResponse response;
  auto context = client->Context();
  Finish(seams, *client,
         client->CloudCredential().Update(context.get(), request, &response),
         response);
}

void Delete(Seams& seams, const std::string& name) {
  vc::CredentialDeleteRequest request;
  request.set_name(name);
  auto client = platform::ClientOrDie(seams);
  ::velmora::dtypes::VoidResponse response;
  auto context = client->Context();
  Finish(seams, *client,
         client->CloudCredential().Delete(context.get(), request, &response),
         response);
}

void List(Seams& seams, platform::OutputFormat format) {
  auto client = platform::ClientOrDie(seams);
  ::velmora::dtypes::VoidRequest request;
  vc::CredentialListResponse response;
  auto context = client->Context();
  const grpc::Status rpc =
      client->CloudCredential().List(context.get(), request, &response);
  // Script formats print no status on success, so the output holds nothing but the records. The
  // table path goes through Finish, which prints it.
  if (format != platform::OutputFormat::kTable) {
    term::ExitOnError(seams, client->CallError(rpc));
    platform::PrintStatusUnlessOK(seams, response);
    // No records is an empty list, not a message.
    term::Printf(seams,
                 platform::RenderRecords(
                     platform::RecordList(response.credentials()), format));
    return;
  }
  Finish(seams, *client, rpc, response);
  if (response.credentials().empty()) {
    term::Infoln(seams, {kCredentialNotFound});
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const vc::Credential& c : response.credentials()) {
    // The cells follow the order of the headers below; the last joins the information and the
    // modification time, as in "<information> at <time>".
    rows.push_back(
        {c.name(), c.provider(),
         c.information() + " at " + platform::Format(seams, c.modified_at())});
  }
  util::TableStyle style;
  style.wrap_width = 40;
  style.centre_all = true;
  style.row_lines = true;
  term::Printf(
      seams, util::RenderTable({"Credential Name", "Provider", "Details"}, rows,
                               style));
}

// Reads the profile's section directly instead of going through ParseCloudCredential, so it has to
// look for a session token itself.
void CreateAWSCredential(Seams& seams, vc::CredentialCreateRequest request) {
  const AwsProfile where = AwsProfileFrom(*seams.environ, seams.home);
  Result<std::string> text = util::ReadFile(where.file);
  term::ExitOnError(seams, text.error());
  bool found = false;
  Result<CredentialMap> data =
      ParseIniSection(text.value(), where.profile, &found);
  term::ExitOnError(seams, data.error());
  // The profile differs from "default" only when a variable named it, so named_by is never empty
  // in this message. A missing default section is let through.
  if (!found && where.profile != "default") {
    term::Fatalln(seams, {"The AWS profile " + where.profile + " (from " +
                          where.named_by + ") is not in " + where.file +
                          "; name one of its sections, or unset " +
                          where.named_by + " for [default]."});
  }
  if (data->count("aws_session_token") > 0) {
    term::Fatalln(
        seams, {"The AWS profile " + where.profile + " in " + where.file + ":",
                kTemporaryAwsCredential});
  }
  request.mutable_data()->insert(data.value().begin(), data.value().end());
  SendCreate(seams, request);
  // Exit must not return, since the function is declared [[noreturn]].
  seams.exiter->Exit(kExitOk);
}

}  // namespace quorin::credential
