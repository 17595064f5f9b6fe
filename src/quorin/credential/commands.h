#pragma once

// The credential commands over the seams. Flag checks happen in the command
// wiring before these run.

#include <string>

#include "quorin/credential/ini.h"
#include "quorin/platform/records.h"
#include "quorin/util/error.h"
#include "quorin/util/seams.h"
#include "velmora/credential/v1beta1/credential.pb.h"

namespace quorin::credential {

inline constexpr const char* kFailedToParse = "Failed to parse credentilal";
inline constexpr const char* kCredentialNotFound = "Credential not found";

// Standard input to its end; an error when it cannot be read.
Result<std::string> ReadInput(Seams& seams);

// Standard input parsed for `provider` (what `cluster create` reads).
Result<CredentialMap> ReadCloudCredential(Seams& seams,
                                          const std::string& provider);

// At a terminal runs the provider's own flow ("aws", "gce", "azure"; other
// providers do nothing); otherwise reads the credential from standard input.
void Create(Seams& seams, const std::string& name, const std::string& provider);
// The text is the file's content when `file_path` is set, else `credential`.
void Update(Seams& seams, const std::string& name, const std::string& provider,
            const std::string& credential, const std::string& file_path);
void Delete(Seams& seams, const std::string& name);
// The table, or the records for scripts.
void List(Seams& seams,
          platform::OutputFormat format = platform::OutputFormat::kTable);

// Where the AWS tools take their credentials from: AWS_SHARED_CREDENTIALS_FILE
// or ~/.aws/credentials, and the profile AWS_PROFILE (else
// AWS_DEFAULT_PROFILE) names, else "default".
struct AwsProfile {
  std::string file;
  std::string profile = "default";
  std::string named_by;  // the variable that named the profile, if any
};
AwsProfile AwsProfileFrom(const Environ& environ, const std::string& home);

// Sends the section of the AWS profile in use (keys lower-cased, no validity
// check) and ends the process. A profile named but missing, or holding
// temporary credentials (aws_session_token), ends it with the reason.
[[noreturn]] void CreateAWSCredential(
    Seams& seams,
    velmora::credential::v1beta1::CredentialCreateRequest request);

}  // namespace quorin::credential
