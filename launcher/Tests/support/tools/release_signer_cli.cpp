// kestro-release-signer: the test release signer on the command line, for
// scripts and build steps that make signed fixtures. Output goes to standard
// output; failures print one line to standard error and exit 1, bad usage 64.

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/sha256.h"
#include "support/release_signer.h"

namespace {

using namespace kestro::test;

// Keys, descriptions, manifests and sums files: far below this.
constexpr uint64_t kInputBytes = 64 << 20;

constexpr const char* kUsage =
    "usage: kestro-release-signer <command> …\n"
    "  keygen KEYFILE                    write a new release key (mode 0600, never overwritten)\n"
    "  public KEYFILE                    print the public key in base64\n"
    "  pins KEYID=KEYFILE …              print the app release pins text\n"
    "  sums FILE …                       print SHA256SUMS lines for the files (by file name)\n"
    "  sign-update KEYFILE VERSION SUMS  print the SHA256SUMS.hybrid.sig text for build VERSION\n"
    "  manifest KEYFILE KEYID RELEASE    print the signed app bundle manifest of a release description\n"
    "  note KEYFILE KEYID RELEASE …      print the source release note of release descriptions\n"
    "                                    (one envelope for one, a list for several: one commit on two branches)\n"
    "  envelope KEYFILE KEYID bundle|source STATEMENT\n"
    "                                    print an envelope signing the statement file's bytes as they are\n"
    "A release description is JSON: {\"namespace\",\"branch\",\"commit\",\"tree\",\"issuedAt\",\n"
    "\"sourceIssuedAt\",\"platforms\":{P:{\"url\"|\"file\",\"sha256\",\"engine\":{…}}},\"history\":{…}}.\n";

// Marks a mistake in the command line, as opposed to work that failed: main answers it with the
// usage text and status 64 instead of 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

ReleaseKey readKey(const std::string& file) {
    // Text that doesn't parse gives an empty result, which becomes an error naming the file, so
    // callers get a usable key or an exception.
    auto key = parseReleaseKeyFile(kestro::readFile(file, kInputBytes));
    if (!key) throw std::runtime_error(file + " is not a release key file");
    return *key;
}

void writeNewKey(const std::string& file) {
    // Made before the file is opened, so a failure here leaves nothing on disk.
    const std::string text = releaseKeyFileText(makeReleaseKey());
    // O_EXCL makes the open fail when the name exists, even as a dangling link, so an existing key
    // can't be lost. The mode is given at creation, so the key is at no moment readable by others.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file + ": " + std::strerror(errno));
    // The key counts as written only once fsync succeeds; it isn't tried after a failed write.
    const bool written = kestro::writeAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    // A partial file would make the next keygen with this name fail on O_EXCL. Removing it can't
    // hit someone's older key, because the open above created it.
    if (!written) {
        ::unlink(file.c_str());
        throw std::runtime_error("cannot write " + file);
    }
}

uint64_t parseVersion(const std::string& text) {
    uint64_t value = 0;
    // from_chars skips no spaces and takes no sign, so " 5", "+5" and "-1" are errors, as is
    // 18446744073709551616, one past the largest value. "12x" parses as 12 but stops at the x,
    // which the check of end catches.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw UsageError("VERSION must be an unsigned decimal number");
    }
    return value;
}

ReleaseForm parseForm(const std::string& text) {
    if (text == "bundle") return ReleaseForm::bundle;
    if (text == "source") return ReleaseForm::source;
    throw UsageError("the form is bundle or source");
}

Release readRelease(const std::string& file) {
    // The false turns off parse exceptions. Bad JSON gives a discarded value instead, so the error
    // below can name the file.
    const auto description = nlohmann::json::parse(kestro::readFile(file, kInputBytes), nullptr, false);
    if (description.is_discarded()) throw std::runtime_error(file + " is not JSON");
    return releaseFromJson(description);
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError("no command");
    const std::string& command = args[0];
    // Leaves out the command itself: "sign-update K 7 SUMS" is four entries and counts as 3.
    const size_t count = args.size() - 1;
    // Each command calls this before it touches args[1] and later, which keeps those indexes in
    // range. With orMore, n is the minimum: note needs a key file, a key id and at least one
    // release.
    auto need = [&](size_t n, bool orMore = false) {
        if (orMore ? count < n : count != n) throw UsageError(command + ": wrong number of arguments");
    };

    if (command == "keygen") {
        need(1);
        writeNewKey(args[1]);
    } else if (command == "public") {
        need(1);
        std::cout << publicKeyBase64(readKey(args[1])) << "\n";
    } else if (command == "pins") {
        need(1, true);
        std::vector<std::pair<std::string, ReleaseKey>> pins;
        for (size_t i = 1; i < args.size(); ++i) {
            // Splits at the first "=", so the file name may hold one but the key id can't: "a=b=c"
            // gives the id "a" and the file "b=c".
            const size_t at = args[i].find('=');
            if (at == std::string::npos) throw UsageError("pins: each argument is KEYID=KEYFILE");
            pins.emplace_back(args[i].substr(0, at), readKey(args[i].substr(at + 1)));
        }
        std::cout << pinsText(pins);
    } else if (command == "sums") {
        need(1, true);
        for (size_t i = 1; i < args.size(); ++i) {
            // The folder is dropped from the printed name, so files of the same name from two
            // folders give lines that differ at most in their hash.
            std::cout << sha256SumsLine(kestro::sha256File(args[i]), std::filesystem::path(args[i]).filename().string());
        }
    } else if (command == "sign-update") {
        need(3);
        std::cout << updateSignatureText(readKey(args[1]), parseVersion(args[2]), kestro::readFile(args[3], kInputBytes));
    } else if (command == "manifest") {
        need(3);
        std::cout << signedManifest(readKey(args[1]), args[2], readRelease(args[3])).dump(2) << "\n";
    } else if (command == "note") {
        need(3, true);
        const ReleaseKey key = readKey(args[1]);
        std::vector<nlohmann::ordered_json> envelopes;
        // Descriptions start at index 3, after the command, key file and key id. Each gets an
        // envelope of its own, signed with the one key read above, in the order given.
        for (size_t i = 3; i < args.size(); ++i)
            envelopes.push_back(
                envelope(key, args[2], ReleaseForm::source, statementJson(readRelease(args[i]), ReleaseForm::source).dump()));
        std::cout << releaseNote(envelopes);
    } else if (command == "envelope") {
        need(4);
        // The statement isn't parsed here, unlike the descriptions for manifest and note, so its
        // spacing and key order reach envelope() unchanged.
        std::cout << envelope(readKey(args[1]), args[2], parseForm(args[3]), kestro::readFile(args[4], kInputBytes)).dump() << "\n";
    } else if (command == "-h" || command == "--help") {
        std::cout << kUsage;
    } else {
        throw UsageError("unknown command " + command);
    }
    // Flushed before the stream is tested, so output that couldn't be written, as on a full disk,
    // ends in status 1 instead of passing unnoticed.
    std::cout.flush();
    return std::cout ? 0 : 1;
}

}  // namespace

// Turns exceptions into exit statuses. UsageError has to be caught first: it derives from
// std::exception, and the general handler would otherwise take it and return 1 without the usage
// text.
int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& error) {
        std::cerr << "kestro-release-signer: " << error.what() << "\n" << kUsage;
        return 64;
    } catch (const std::exception& error) {
        std::cerr << "kestro-release-signer: " << error.what() << "\n";
        return 1;
    }
}
