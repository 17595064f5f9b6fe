/*
 * Follows two temporary files through creation, move construction, move assignment and
 * destruction, checking on disk which one exists after each step.
 */
#include "quorin/util/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace quorin::util {
namespace {

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

TEST(TempFileTest, LivesAsLongAsItsOwner) {
  std::string first_path;
  {
    Result<TempFile> first = TempFile::Create("quorin-edit-");
    ASSERT_TRUE(first.ok()) << ErrorText(first.error());
    first_path = first->path();
    const std::string dir = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(first_path.rfind(dir + "/quorin-edit-", 0), 0u) << first_path;
    // A longer path than folder plus prefix shows that a suffix was added.
    EXPECT_GT(first_path.size(),
              dir.size() + std::string("/quorin-edit-").size());
    struct stat st;
    ASSERT_EQ(::stat(first_path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and set-id bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_size, 0);

    Result<TempFile> second = TempFile::Create("quorin-edit-");
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->path(), first_path);

    // Moving hands the file over: it stays until its new owner goes.
    TempFile moved = std::move(first).value();
    EXPECT_TRUE(Exists(first_path));
    const std::string second_path = second->path();
    // Assignment removes the first file, which `moved` held, and takes over the second.
    moved = std::move(second).value();
    EXPECT_FALSE(Exists(first_path));
    EXPECT_TRUE(Exists(second_path));
    // Carries the surviving file's path out of the scope, to check it after the destructors have
    // run.
    first_path = second_path;
  }
  EXPECT_FALSE(Exists(first_path));
}

}  // namespace
}  // namespace quorin::util
