/*
 * Feeds server.json texts to ServerConfig::load and origins to ServerConfig::normalizeOrigin, and
 * checks what is accepted, what is changed and what is logged. An origin is brought to one normal
 * form before anything is compared with it, so the load tests expect lower case and no closing
 * slash. A load has three outcomes: a config, no config with one log line for a file whose content
 * is refused, or no config in silence when the file can't be read or names the default backend.
 * The load tests work in a temporary folder of their own and capture the log, so the silence is
 * checked as well as the result.
 */
#include "foundation/paths.h"

#include "foundation/pins.h"
#include "support/fifo_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace kestro {
// The test framework finds this by argument-dependent lookup, so it has to stay in the namespace
// of ServerConfig. Without it a failed comparison could not show the three fields in readable
// form.
void PrintTo(const ServerConfig& server, std::ostream* os) {
    *os << "{" << server.origin << ", " << server.serverId << ", " << testing::PrintToString(server.name) << "}";
}
}  // namespace kestro

TEST(ServerConfig, NormalFormOfAnOrigin) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"HTTPS://Kestro.Example.COM/", "https://kestro.example.com"},
        {"  https://kestro.example\n", "https://kestro.example"},
        {"https://kestro.example:443", "https://kestro.example:443"},  // a given port stays
        {"https://kestro.example:8443/", "https://kestro.example:8443"},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://LOCALHOST", "http://localhost"},
        {"http://127.0.0.1/", "http://127.0.0.1"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"http://kestro.example", std::nullopt},
        {"http://[::1]", std::nullopt},
        {"http://127.0.0.2", std::nullopt},
        {"ftp://kestro.example", std::nullopt},
        {"https://kestro.example/api", std::nullopt},
        {"https://kestro.example//", std::nullopt},
        {"https://kestro.example/?q=1", std::nullopt},
        {"https://kestro.example/?", std::nullopt},  // an empty query is still a query
        {"https://kestro.example#top", std::nullopt},
        {"https://kestro.example/#", std::nullopt},
        {"https://user@kestro.example", std::nullopt},
        {"https://user:pw@kestro.example", std::nullopt},
        {"https://:pw@kestro.example", std::nullopt},
        {"kestro.example", std::nullopt},
        {"https://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ServerConfig::normalizeOrigin(text), expected) << text;
}

TEST(ServerConfig, LoadsValidFilesAndLogsInvalidOnes) {
    TempDir dir;
    const fs::path file = dir / "server.json";
    struct Case {
        const char* name;
        std::string json;
        // No value stands for two expectations at once: load gives nothing, and it logs the
        // refusal.
        std::optional<ServerConfig> expected;
    };
    const Case cases[] = {
        {"full", R"({"origin":"HTTPS://Team.Example/","serverId":"team_1-A","name":"  Team server \n","x":[1]})",
         ServerConfig{"https://team.example", "team_1-A", "Team server"}},
        {"no name", R"({"origin":"https://team.example","serverId":"s"})",
         ServerConfig{"https://team.example", "s", "Kestro"}},
        {"name of blanks", R"({"origin":"https://team.example","serverId":"s","name":" \t\u3000 "})",
         ServerConfig{"https://team.example", "s", "Kestro"}},
        {"name not text", R"({"origin":"https://team.example","serverId":"s","name":7})",
         ServerConfig{"https://team.example", "s", "Kestro"}},
        {"64-character id", R"({"origin":"https://team.example","serverId":")" + std::string(64, 'a') + "\"}",
         ServerConfig{"https://team.example", std::string(64, 'a'), "Kestro"}},
        {"not JSON", "origin=https://team.example", std::nullopt},
        {"empty file", "", std::nullopt},
        {"an array", R"([{"origin":"https://team.example","serverId":"s"}])", std::nullopt},
        {"no origin", R"({"serverId":"s"})", std::nullopt},
        {"origin not text", R"({"origin":{"host":"team.example"},"serverId":"s"})", std::nullopt},
        {"plain http", R"({"origin":"http://team.example","serverId":"s"})", std::nullopt},
        {"origin with a path", R"({"origin":"https://team.example/api","serverId":"s"})", std::nullopt},
        {"no id", R"({"origin":"https://team.example"})", std::nullopt},
        {"numeric id", R"({"origin":"https://team.example","serverId":5})", std::nullopt},
        {"empty id", R"({"origin":"https://team.example","serverId":""})", std::nullopt},
        {"65-character id", R"({"origin":"https://team.example","serverId":")" + std::string(65, 'a') + "\"}",
         std::nullopt},
        {"id with a dot", R"({"origin":"https://team.example","serverId":".."})", std::nullopt},
        {"id with a slash", R"({"origin":"https://team.example","serverId":"a/b"})", std::nullopt},
        {"id with a space", R"({"origin":"https://team.example","serverId":"a b"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(file, c.json);
        // A new capture for each row, so that a line logged for one row can't satisfy or spoil the
        // next.
        LogCapture log;
        EXPECT_EQ(ServerConfig::load(file), c.expected);
        const std::vector<std::string> expectedLog =
            c.expected ? std::vector<std::string>{}
                       : std::vector<std::string>{"server: ignoring " + file.string() + ": not a valid server file"};
        // Comparing the whole list also catches a refusal that is logged twice.
        EXPECT_EQ(log.messages(), expectedLog);
    }
}

TEST(ServerConfig, NoFileOrTheDefaultBackendMeansNoServerAndNoLogLine) {
    TempDir dir;
    LogCapture log;
    EXPECT_EQ(ServerConfig::load(dir / "server.json"), std::nullopt);
    fs::create_directories(dir / "folder.json");  // unreadable as a file
    EXPECT_EQ(ServerConfig::load(dir / "folder.json"), std::nullopt);

    // Taken from Pins and not written out, so the test still holds when the default backend
    // changes. The check below it stops the test before an empty value is used.
    const auto backend = ServerConfig::normalizeOrigin(Pins::defaultBackendURL());
    ASSERT_TRUE(backend);
    // Upper case and a closing slash give a text that differs from the backend but has the same
    // normal form. A load that compared the raw text would take it for another server.
    std::string shouted = *backend + "/";
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    test::writeFile(dir / "server.json", R"({"origin":")" + shouted + R"(","serverId":"s"})");
    EXPECT_EQ(ServerConfig::load(dir / "server.json"), std::nullopt);
    // Covers the three loads above together: no file, a folder, and the default backend.
    EXPECT_TRUE(log.messages().empty());

    // The same host with an explicit port is another origin.
    test::writeFile(dir / "server.json", R"({"origin":")" + *backend + R"(:443","serverId":"s"})");
    // This needs a default backend without a port of its own, as ":443" is added straight to its
    // normal form. Although 443 is the usual https port, it is kept and makes the origins differ.
    const auto withPort = ServerConfig::load(dir / "server.json");
    ASSERT_TRUE(withPort);
    EXPECT_EQ(withPort->origin, *backend + ":443");
}

TEST(ServerConfig, AFifoIsNotWaitedOnAndAFileTooLargeIsNoServerFile) {
    TempDir dir;
    LogCapture log;
    const fs::path file = dir / "server.json";
    // Nothing writes to this fifo, so a plain blocking open for reading would hang here.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    bool waited = false;
    EXPECT_EQ(test::withoutWaitingOn({file}, waited, [&] { return ServerConfig::load(file); }), std::nullopt);
    EXPECT_FALSE(waited);
    EXPECT_TRUE(log.messages().empty());  // as a file that can't be read

    // The fifo has to go first, so that the next write makes a regular file in its place.
    fs::remove(file);
    // Blanks after the closing brace are valid JSON, so the size alone, 1048576 blanks plus the
    // text, is what gets this file refused.
    test::writeFile(file, R"({"origin":"https://kestro.example.org","serverId":"s"})" + std::string(1 << 20, ' '));
    EXPECT_EQ(ServerConfig::load(file), std::nullopt);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"server: ignoring " + file.string() + ": not a valid server file"});
}

TEST(ServerConfig, NameKeepsItsFirst80CharactersWithoutSplittingOne) {
    TempDir dir;
    const fs::path file = dir / "server.json";
    const auto nameOf = [&](const std::string& name) {
        test::writeFile(file, R"({"origin":"https://team.example","serverId":"s","name":")" + name + "\"}");
        auto server = ServerConfig::load(file);
        return server ? server->name : "(none)";
    };
    EXPECT_EQ(nameOf(std::string(100, 'n')), std::string(80, 'n'));
    EXPECT_EQ(nameOf(std::string(80, 'n')), std::string(80, 'n'));

    // The 80th character is e with a combining accent, and the 81st a letter
    // with two of them: the accent stays, the 81st goes whole.
    const std::string e = "e\u0301", o = "o\u0308\u0304";
    // Here 79 letters and the accented e make 80 characters, though they are 81 code points and 82
    // bytes. Counting either of those would lose the accent.
    EXPECT_EQ(nameOf(std::string(79, 'n') + e + o + "tail"), std::string(79, 'n') + e);
    // Blanks are trimmed before the cut. If the two leading ones counted, the name would end two
    // characters early.
    EXPECT_EQ(nameOf("  " + std::string(79, 'n') + e + "  "), std::string(79, 'n') + e);
    // The escape is decoded before counting, so it is one character and not six: 40 + 1 + 39 = 80.
    EXPECT_EQ(nameOf(std::string(40, 'n') + "\\u00e9" + std::string(60, 'n')),
              std::string(40, 'n') + "\u00e9" + std::string(39, 'n'));
}
