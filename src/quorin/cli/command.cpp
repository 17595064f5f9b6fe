/*
 * Builds the command tree and answers questions about it, and gives a running command access to
 * its flag values. A parent owns its children while each child points back up, and paths and
 * inherited flags are found by following those pointers to the root.
 */
#include "quorin/cli/command.h"

#include <stdexcept>

namespace quorin::cli {

std::unique_ptr<CommandSpec> MakeCommand(std::string use,
                                         std::string short_text, RunFn run,
                                         std::string example) {
  auto command = std::make_unique<CommandSpec>();
  command->use = std::move(use);
  command->short_text = std::move(short_text);
  command->run = std::move(run);
  command->example = std::move(example);
  return command;
}

// The returned reference stays valid when more children are added, because the vector moves the
// owning pointers and not the commands.
CommandSpec& CommandSpec::Add(std::unique_ptr<CommandSpec> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return *children.back();
}

// Without a blank, find gives npos and substr returns the whole text, so "git" stays "git".
std::string CommandSpec::Name() const { return use.substr(0, use.find(' ')); }

std::string CommandSpec::Path() const {
  return parent ? parent->Path() + " " + Name() : Name();
}

const CommandSpec* CommandSpec::Find(const std::string& name) const {
  for (const auto& child : children) {
    if (child->Name() == name) return child.get();
  }
  return nullptr;
}

// The pointers reach into this command's vectors, so adding flags afterwards can invalidate them.
std::vector<const FlagSpec*> CommandSpec::LocalFlags() const {
  std::vector<const FlagSpec*> out;
  for (const auto& f : flags) out.push_back(&f);
  for (const auto& f : persistent_flags) out.push_back(&f);
  return out;
}

std::vector<const FlagSpec*> CommandSpec::InheritedFlags() const {
  std::vector<const FlagSpec*> out;
  // Walks from the parent to the root, so the nearest ancestor's flags come first.
  for (const CommandSpec* up = parent; up; up = up->parent) {
    for (const auto& f : up->persistent_flags) out.push_back(&f);
  }
  return out;
}

const FlagValue* Invocation::Find(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

bool Invocation::HasFlag(const std::string& name) const {
  return Find(name) != nullptr;
}

bool Invocation::Changed(const std::string& name) const {
  const FlagValue* v = Find(name);
  return v && v->changed;
}

std::string Invocation::String(const std::string& name) const {
  const FlagValue* v = Find(name);
  // Asking for a flag the command does not have is a programming error, so it throws instead of
  // returning an empty text.
  if (!v) throw std::logic_error("no flag " + name + " on " + command.Path());
  return v->text;
}

bool Invocation::Bool(const std::string& name) const {
  return String(name) == "true";
}

std::int64_t Invocation::Int(const std::string& name) const {
  return std::stoll(String(name));
}

}  // namespace quorin::cli
