/*
 * Runs the folder listings against a tree that keeps changing: a background thread makes and
 * deletes day folders while the main thread lists for 1.5 seconds, and no listing may throw or
 * miss the two files in the folder left alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testsupport/FolderContents.h"

namespace fs = std::filesystem;

// The service empties and removes day folders while a test polls the queue: a listing
// must then neither throw nor lose the files that stay put.
TEST(FolderContents, ListingAFolderThatChangesUnderneathKeepsTheFilesThatStay) {
    TempDir dir("listing");
    const std::string root = dir / "";
    fs::create_directories(root + "stay");
    for (const char* name : {"a.EML", "b.EML"}) std::ofstream(root + "stay/" + name) << "x";

    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; !done; ++i) {
            // Folder i%4 is made while folder (i+2)%4 is removed: at i=5, day1 is made and day3
            // goes.
            const std::string folder = root + "day" + std::to_string(i % 4) + "/sub/";
            std::error_code error;
            fs::create_directories(folder, error);
            std::ofstream(folder + "c.EML") << "x";
            fs::remove_all(root + "day" + std::to_string((i + 2) % 4), error);
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int looks = 0;
    for (; std::chrono::steady_clock::now() < until; ++looks) {
        std::vector<std::string> files;
        ASSERT_NO_THROW(files = FilesUnder(root + "stay/", ".EML"));
        ASSERT_EQ(2u, files.size());
        ASSERT_NO_THROW(files = FilesUnder(root, ".EML"));
        ASSERT_GE(files.size(), 2u);
        ASSERT_NO_THROW(NamesIn(root, [](const std::string&) { return true; }));
    }
    done = true;
    churn.join();
    // More than ten passes, so the listings really ran while the folders changed.
    EXPECT_GT(looks, 10);
}
