/*
 * Tests the password key and cipher. BuildPasswordKey reads the secret from a key file into
 * ConfigStructTag::PasswordKey; when the file is missing, it creates it with mode 0600 and the
 * default secret. CryptPassword turns a password into hex and back with that secret. A key file
 * that is empty after trimming, or that cannot be read, gives a German error and clears the key.
 * Several processes creating the file at once must all end up with the one default secret.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/PasswordCipher.h"
#include "testsupport/TempDir.h"

namespace {

TEST(PasswordCipher, MissingKeyFileIsCreatedPrivateWithTheDefaultSecret) {
    TempDir dir;
    const std::string keyFile = dir / "zorvan.Key";
    ConfigStructTag config;
    ASSERT_EQ(BuildPasswordKey(config, keyFile), "");
    EXPECT_EQ(config.PasswordKey, DefaultPasswordKey());
    EXPECT_EQ(config.PasswordKey.size(), 9u);
    struct stat st {};
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Same secret on every read, in every program.
    ConfigStructTag other;
    ASSERT_EQ(BuildPasswordKey(other, keyFile), "");
    EXPECT_EQ(other.PasswordKey, config.PasswordKey);
}

TEST(PasswordCipher, KeyFileContentIsTrimmedAndMustNotBeEmpty) {
    TempDir dir;
    const std::string keyFile = dir / "zorvan.Key";
    struct Case {
        const char* content;
        const char* secret;  // nullptr: an error
    } cases[] = {
        {"my secret\n", "my secret"},
        {"  tabbed\t\r\n", "tabbed"},
        {"", nullptr},
        {" \r\n", nullptr},
    };
    for (const auto& c : cases) {
        WriteFile(keyFile, c.content);
        ConfigStructTag config;
        // Setting a stale value first shows that an error clears the key instead of leaving the
        // old one.
        config.PasswordKey = "stale";
        const std::string error = BuildPasswordKey(config, keyFile);
        if (c.secret) {
            EXPECT_EQ(error, "") << c.content;
            EXPECT_EQ(config.PasswordKey, c.secret);
        } else {
            EXPECT_NE(error.find("enthaelt keinen Schluessel"), std::string::npos) << error;
            EXPECT_EQ(config.PasswordKey, "");
        }
    }
    unlink(keyFile.c_str());
    ASSERT_EQ(mkdir(keyFile.c_str(), 0700), 0);  // unreadable as a file
    ConfigStructTag config;
    EXPECT_NE(BuildPasswordKey(config, keyFile).find("konnte nicht gelesen werden"), std::string::npos);
    EXPECT_EQ(config.PasswordKey, "");
}

// Four forked children race to create the missing key file, twenty rounds over. Each exits 0 only
// if it got no error and the default secret. The file must end with that secret written once,
// followed by a single newline.
TEST(PasswordCipher, TwoProgramsStartingAtOnceGetOneKey) {
    TempDir dir;
    const std::string keyFile = dir / "zorvan.Key";
    for (int round = 0; round < 20; ++round) {
        unlink(keyFile.c_str());
        pid_t children[4];
        for (pid_t& child : children) {
            child = fork();
            if (child == 0) {
                ConfigStructTag config;
                _exit(BuildPasswordKey(config, keyFile).empty() && config.PasswordKey == DefaultPasswordKey()
                          ? 0
                          : 1);
            }
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
    }
    EXPECT_EQ(ReadFile(keyFile), DefaultPasswordKey() + "\n");
}

TEST(PasswordCipher, RoundTripAndWrongSecret) {
    std::string stored;
    // Mode 1 encrypts and mode 0 decrypts. The check that follows shows the stored form holds only
    // uppercase hex digits.
    ASSERT_EQ(CryptPassword("Passw0rt!", stored, 1, "secret"), "");
    EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    std::string plain = "unchanged";
    EXPECT_EQ(CryptPassword(stored, plain, 0, "secret"), "");
    EXPECT_EQ(plain, "Passw0rt!");

    plain = "unchanged";
    const std::string error = CryptPassword(stored, plain, 0, "other secret");
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('<'), std::string::npos);  // one line, not the kit's markup
    EXPECT_NE(error, "unbekannter Fehler");
    // A failed decryption leaves the output string as it was, instead of writing a partial result
    // into it.
    EXPECT_EQ(plain, "unchanged");
    // A third mode with input that is not hex also returns an error.
    EXPECT_FALSE(CryptPassword("no hex", plain, 2, "secret").empty());
}

}  // namespace
