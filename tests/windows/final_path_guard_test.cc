// What the file layer opens below a folder lies below it: a Unix symbolic
// link, which Wine shows as the folder or file it leads to, is refused as
// not below the folder, as a junction or a link swapped in on Windows is.
// Run by links_check.sh on the tree it makes:
//   final_path_guard_test.exe TREE
// TREE holds sub\b.dat, a folder link to a folder outside it, and
// sub\file link.dat, a link to a file outside it.
#include <gtest/gtest.h>

#include <filesystem>

#include "file_io.h"

namespace {

std::filesystem::path tree;

class BelowTheTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(open_folder(FilePlace{tree}, &root_), OpenOutcome::Opened);
  }
  FileHandle root_;
};

TEST_F(BelowTheTree, WhatLiesInsideOpens) {
  FileHandle file;
  EXPECT_EQ(open_regular_file(FilePlace{L"sub\\b.dat", &root_},
                              FileAccess::Update, true, &file),
            OpenOutcome::Opened);
  FileHandle folder;
  EXPECT_EQ(open_folder(FilePlace{L"sub", &root_}, &folder),
            OpenOutcome::Opened);
  FileIdentity identity;
  EXPECT_TRUE(read_place_identity(FilePlace{L"sub\\b.dat", &root_}, &identity));
}

TEST_F(BelowTheTree, ALinkToAFileOutsideIsNotBelow) {
  for (const FileAccess access : {FileAccess::Read, FileAccess::Update}) {
    FileHandle file;
    EXPECT_EQ(open_regular_file(FilePlace{L"sub\\file link.dat", &root_},
                                access, true, &file),
              OpenOutcome::NotBelow);
    EXPECT_FALSE(file.is_open());
  }
  FileIdentity identity;
  EXPECT_FALSE(
      read_place_identity(FilePlace{L"sub\\file link.dat", &root_}, &identity));
}

TEST_F(BelowTheTree, ALinkToAFolderOutsideIsNotBelow) {
  FileHandle folder;
  EXPECT_EQ(open_folder(FilePlace{L"folder link", &root_}, &folder),
            OpenOutcome::NotBelow);
  EXPECT_FALSE(folder.is_open());
  // Nor is a file reached through it.
  FileHandle file;
  EXPECT_EQ(open_regular_file(FilePlace{L"folder link\\c.dat", &root_},
                              FileAccess::Update, true, &file),
            OpenOutcome::NotBelow);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) return 2;
  tree = argv[1];
  return RUN_ALL_TESTS();
}
