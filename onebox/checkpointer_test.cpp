#include "onebox/checkpointer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "onebox/database.h"
#include "support/fake_seams.h"

namespace onebox {
namespace {

// One commit of `bytes` in a new row, about a diff's worth of pages.
void Store(Database& db, size_t bytes) {
  Statement insert(db.handle(), "INSERT INTO blobs (data) VALUES (?1)");
  insert.Bind(1, std::string(bytes, 'x'));
  insert.Step();
  ASSERT_TRUE(insert.ok()) << insert.error();
}

// The pages of log at which the connection's commits checkpoint; 0 when
// they do not.
int64_t AutoCheckpoint(Database& db) {
  Statement pragma(db.handle(), "PRAGMA wal_autocheckpoint");
  return pragma.Step() ? pragma.ColumnInt(0) : -1;
}

// Whether the database file itself holds `bytes` more than it did at
// `before`: what only a checkpoint copies there from the log.
bool FileGrew(const std::string& path, uintmax_t before, size_t bytes) {
  return std::filesystem::file_size(path) >= before + bytes;
}

TEST(Checkpointer, CopiesALargeLogIntoTheFileInsteadOfTheWritersCommits) {
  quorin::testing::TempDir dir;
  const std::string path = dir.path() + "/db";
  std::string error;
  std::unique_ptr<Database> writer = Database::Open(path, &error);
  ASSERT_TRUE(writer) << error;
  ASSERT_EQ(writer->Exec("CREATE TABLE blobs (data TEXT);"), "");
  const uintmax_t empty = std::filesystem::file_size(path);
  const size_t large = 4096 * (Checkpointer::kPages + 200);
  {
    std::unique_ptr<Checkpointer> checkpointer =
        Checkpointer::Start(writer->handle(), path, &error);
    ASSERT_TRUE(checkpointer) << error;
    // Below the mark nothing is copied; the commit that crosses it leaves
    // the copy to the checkpointer.
    Store(*writer, 4096 * 10);
    checkpointer->WaitIdle();
    EXPECT_FALSE(FileGrew(path, empty, 4096 * 10));
    // The writer no longer checkpoints, so the copy is the checkpointer's.
    EXPECT_EQ(AutoCheckpoint(*writer), 0);
    Store(*writer, large);
    checkpointer->WaitIdle();
    EXPECT_TRUE(FileGrew(path, empty, large));
    // The writer goes on while the log is checkpointed.
    Store(*writer, large);
    checkpointer->WaitIdle();
    EXPECT_TRUE(FileGrew(path, empty, 2 * large));
  }
  // Stopped, it gives the writer back its own checkpoints.
  EXPECT_EQ(AutoCheckpoint(*writer), Checkpointer::kPages);
  const uintmax_t before = std::filesystem::file_size(path);
  Store(*writer, large);
  EXPECT_TRUE(FileGrew(path, before, large));
}

}  // namespace
}  // namespace onebox
