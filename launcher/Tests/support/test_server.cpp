/*
 * Runs the Python test server as a child process joined by two pipes and turns method calls into
 * JSON lines on them. The constructor waits for the server's first line, which carries its port;
 * after that route, unroute, reset, clearLog and requests all go through command(), which writes
 * one line and reads one answer under a lock. The destructor kills the child and reaps it.
 * Alongside are the certificates for https, a port that refuses connections, and the one
 * configuration object that the launcher's HTTP layer reads through testConfig().
 */
#include "support/test_server.h"

#include "support/child_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestro::test {

namespace fs = std::filesystem;

namespace {

const char* const kPython = "/usr/bin/python3";

void openssl(const std::vector<std::string>& args) {
    runProgram("/usr/bin/openssl", args, currentEnvironment());
}

}  // namespace

std::string LoggedRequest::header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

const TestCertificates& testCertificates() {
    // Declared before the certificates, so it exists when they are made and is destroyed after
    // them; the files stay until the process exits.
    static TempDir folder;
    static const TestCertificates made = [] {
        TestCertificates c{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
        const fs::path caKey = folder / "ca.key", request = folder / "server.csr", ext = folder / "server.ext";
        writeFile(ext,
                  "basicConstraints=critical,CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        // The CA comes first, since its key signs the server's request in the third call. With
        // -nodes the keys are stored unencrypted, so nothing stops to ask for a passphrase.
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 caKey.string(), "-out", c.ca.string(), "-days", "3", "-subj", "/CN=Kestro Test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
        openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 c.key.string(), "-out", request.string(), "-subj", "/CN=127.0.0.1"});
        openssl({"x509", "-req", "-in", request.string(), "-CA", c.ca.string(), "-CAkey", caKey.string(),
                 "-CAcreateserial", "-out", c.cert.string(), "-days", "3", "-extfile", ext.string()});
        return c;
    }();
    return made;
}

TestServer::TestServer(Scheme scheme) : scheme_(scheme) {
    std::vector<std::string> args{kPython, KESTRO_TEST_SUPPORT_DIR "/test_http_server.py"};
    if (scheme == Scheme::https) {
        const auto& certificates = testCertificates();
        args.insert(args.end(), {"--cert", certificates.cert.string(), "--key", certificates.key.string()});
    }
    int toServer[2], fromServer[2];
    // Close-on-exec keeps the parent's pipe ends out of this child and others started meanwhile. A
    // child holding the write end of its own input would never see that input close. The dup2
    // actions below clear the flag on the copies at 0 and 1.
    if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(fromServer, O_CLOEXEC) != 0)
        throw std::runtime_error("test server: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toServer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromServer[1], 1);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno, which is why strerror gets
    // this value below.
    const int failed = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toServer[0]);
    ::close(fromServer[1]);
    in_ = toServer[1];
    out_ = fromServer[0];
    if (failed) {
        pid_ = -1;
        throw std::runtime_error(std::string("test server: cannot start ") + kPython + ": " + std::strerror(failed));
    }
    // Blocks until the server has announced the port it was given, so port() and base() are valid
    // once the constructor returns.
    const auto first = nlohmann::json::parse(readLine());
    port_ = first.at("port").get<int>();
}

TestServer::~TestServer() {
    // Nothing of the server's state outlives the test: end it at once.
    if (in_ >= 0) ::close(in_);
    // The test matters because kill with -1 would signal every process this user may signal. The
    // wait after it reaps the child, and is repeated when a signal interrupts it.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (out_ >= 0) ::close(out_);
}

std::string TestServer::base() const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

fs::path TestServer::caFile() const { return testCertificates().ca; }

std::string TestServer::readLine() {
    // Set once for the whole line, so output trickling in without a newline can't stretch the wait
    // past 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        // One read may bring more than a line. With "ab\ncd" pending this returns "ab" and leaves
        // "cd" for the next call.
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("test server: no answer on its control channel");
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) throw std::runtime_error("test server: poll failed");
        // A time-out or an interrupted poll goes round again, where the deadline check decides
        // whether to give up.
        if (ready <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n == 0) throw std::runtime_error("test server: ended");
        if (n > 0) pending_.append(buffer, static_cast<size_t>(n));
    }
}

nlohmann::json TestServer::command(const nlohmann::json& command) {
    // Held from the write until the answer is read. Otherwise two threads could mix their lines or
    // take each other's answers.
    std::lock_guard guard(lock_);
    // dump() without an indent escapes line breaks inside strings, so a command stays on one line
    // whatever its body holds.
    const std::string line = command.dump() + "\n";
    size_t written = 0;
    while (written < line.size()) {
        // A pipe may take only part of a long line, so the loop goes on from the first byte not
        // yet written.
        const ssize_t n = ::write(in_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("test server: control write failed");
        written += static_cast<size_t>(n);
    }
    auto answer = nlohmann::json::parse(readLine());
    // An answer without "ok" counts as a failure as well.
    if (!answer.value("ok", false))
        throw std::runtime_error("test server: " + answer.value("error", std::string("command failed")));
    return answer;
}

void TestServer::route(const std::string& path, nlohmann::json spec) {
    // Replaces any "path" the caller put in the spec, which is this method's own copy.
    spec["path"] = path;
    command({{"op", "route"}, {"route", spec}});
}

void TestServer::unroute(const std::string& path) { command({{"op", "unroute"}, {"path", path}}); }

void TestServer::reset() { command({{"op", "reset"}}); }

void TestServer::clearLog() { command({{"op", "clear"}}); }

std::vector<LoggedRequest> TestServer::requests() {
    std::vector<LoggedRequest> out;
    const auto answer = command({{"op", "log"}});
    for (const auto& entry : answer.at("log")) {
        // The values follow the order of LoggedRequest's fields. The headers start empty and are
        // filled below; a missing body becomes "" and a missing gap 0.
        LoggedRequest request{entry.at("method"), entry.at("path"), {}, entry.value("body", std::string()),
                              entry.value("longestGap", 0.0)};
        for (const auto& [name, value] : entry.at("headers").items()) request.headers[name] = value.get<std::string>();
        out.push_back(std::move(request));
    }
    return out;
}

Net::TestConfig& netConfig() {
    // Never deleted, so code still running while the process exits can read it. Every caller gets
    // the same object, so a change made by a test is what testConfig() hands out.
    static Net::TestConfig& config = *[] {
        auto* made = new Net::TestConfig;
        made->defaultBackendURL = "http://127.0.0.1:9";
        made->releasesURL = "http://127.0.0.1:9";
        return made;
    }();
    return config;
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // With sin_port left at 0 the kernel picks a free port, and getsockname then writes that port
    // into the same address.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("ClosedPort: bind failed");
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace kestro::test

// The hook the launcher's HTTP layer looks for; only test programs define it.
const kestro::Net::TestConfig* kestro::Net::testConfig() { return &kestro::test::netConfig(); }
