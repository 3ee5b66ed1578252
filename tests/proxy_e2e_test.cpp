// peerlet behind the real nginx and HAProxy, run with the example
// configurations the package ships (only the instances' addresses are filled
// in). The test's own network namespace holds the proxy and the clients;
// three instances run in namespaces of their own, each linked to the proxy's
// by a veth pair, since every instance listens on port 90.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "operations_support.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/linked_namespace.h"
#include "support/log_lines.h"
#include "support/netns.h"
#include "support/service.h"

namespace peerlet::test::operations {
namespace {

using namespace std::chrono_literals;

constexpr int kInstances = 3;
constexpr int kProxyPort = 80;  // the examples' listening port
const std::vector<std::string> kSources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

// Instance i (from 1) is at 198.18.i.2, reached through the link whose own
// end, the proxy's address towards it, is 198.18.i.1.
std::string instanceAddress(int i) {
  return "198.18." + std::to_string(i) + ".2";
}
std::string linkAddress(int i) {
  return "198.18." + std::to_string(i) + ".1";
}
// The instances' addresses in the examples.
std::string exampleAddress(int i) {
  return "192.0.2.1" + std::to_string(i) + ":90";
}

// Forwarding headers a client sends to choose its own answer. Each would win
// if the proxy passed it on or appended to it.
const std::vector<std::string> kForgedHeaders = {
    "",
    "X-Forwarded-For: 203.0.113.66\r\n",
    "X-Forwarded-For: 203.0.113.66, 198.51.100.7\r\n",
    "X-Forwarded-For: ,203.0.113.66\r\n",  // an empty first entry gives an empty answer
    "X-Forwarded-For: 203.0.113.66\r\nX-Forwarded-For: 198.51.100.7\r\n",
    "x-forwarded-for: 203.0.113.66\r\n",
    "X-Real-Ip: 203.0.113.66\r\n",
    "X-Forwarded-For:\r\nX-Real-Ip: 203.0.113.66\r\n",
};

// One proxy: how to run it around its example, where it records which
// instance answered each request, and how it reports a stopped instance and a
// request that no instance is left to answer.
struct ProxyKind {
  std::string name;
  std::string example;  // in packaging/
  // Writes the proxy's own settings (process, paths, logging) beside the
  // filled-in example `site` in `dir`; returns the command that runs it in
  // the foreground.
  std::vector<std::string> (*configure)(const std::string& dir, const std::string& site);
  std::string log;  // its error log, in dir
  // Its log of requests, in dir, and a line of it for a request answered
  // with 200: the client's address, then the answering instance's number.
  std::string requestLog;
  std::string answeredLine;
  // What its log says about instance i once that instance has stopped.
  std::string (*stoppedLogged)(int i);
  int noInstanceStatus;
  std::string noInstanceLogged;
};

void PrintTo(const ProxyKind& kind, std::ostream* out) {
  *out << kind.name;
}

// nginx names the upstream address in each error; HAProxy's health check
// reports the server by name.
std::string nginxStopped(int i) {
  return "upstream: \"http://" + instanceAddress(i) + ":90/";
}
std::string haproxyStopped(int i) {
  return "Server peerlet/peerlet" + std::to_string(i) + " is DOWN";
}

std::vector<std::string> configureNginx(const std::string& dir, const std::string& site) {
  // The workers keep the test's own user ("root" is the caller when the test
  // runs in a user namespace, where nginx's usual unprivileged user has no
  // mapping).
  std::string conf = "daemon off;\nuser root root;\nworker_processes 2;\npid " + dir +
                     "/nginx.pid;\nerror_log " + dir +
                     "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n" +
                     "  log_format answered '$remote_addr $upstream_addr $status';\n" +
                     "  access_log " + dir + "/access.log answered;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + temp + "_temp_path " + dir + "/" + temp + ";\n";
  }
  conf += "  include " + site + ";\n}\n";
  EXPECT_TRUE(writeWholeFile(dir + "/nginx.conf", conf));
  return {findProgram("nginx"), "-p", dir + "/",          "-e",
          dir + "/error.log",   "-c", dir + "/nginx.conf"};
}

std::vector<std::string> configureHAProxy(const std::string& dir, const std::string& site) {
  // One thread: HAProxy drops a log line that one of its threads would write
  // while another is writing to the same descriptor, and the tests compare
  // the request log with the instances' logs line for line.
  EXPECT_TRUE(writeWholeFile(dir + "/global.cfg",
                             "global\n    nbthread 1\n    log stderr format raw local0 info\n"));
  return {findProgram("haproxy"), "-db", "-f", dir + "/global.cfg", "-f", site};
}

const ProxyKind kNginx{.name = "Nginx",
                       .example = "peerlet.nginx.conf",
                       .configure = configureNginx,
                       .log = "error.log",
                       // $upstream_addr lists every instance tried, the one
                       // that answered last.
                       .requestLog = "access.log",
                       .answeredLine = R"((\S+) (?:\S+, )*198\.18\.(\d)\.2:90 200)",
                       .stoppedLogged = nginxStopped,
                       .noInstanceStatus = 502,
                       .noInstanceLogged = "while connecting to upstream"};
const ProxyKind kHAProxy{
    .name = "HAProxy",
    .example = "peerlet.haproxy.cfg",
    .configure = configureHAProxy,
    .log = "proxy.log",
    .requestLog = "proxy.log",
    .answeredLine = R"((\S+):\d+ \[[^\]]*\] peerlet_front peerlet/peerlet(\d) \S+ 200 .*)",
    .stoppedLogged = haproxyStopped,
    .noInstanceStatus = 503,
    .noInstanceLogged = " 503 "};

// A proxy process of ours, its standard output and error in a file of its
// directory.
class RunningProxy {
 public:
  ~RunningProxy() {
    if (process_.pid > 0) {
      ::kill(process_.pid, SIGTERM);
      waitProcess(process_, 10s);
    }
  }

  std::string start(const ProxyKind& kind, const std::string& dir, const std::string& site) {
    dir_ = dir;
    kind_ = &kind;
    const std::vector<std::string> command = kind.configure(dir, site);
    if (command.front().empty()) return kind.name + " is not installed (scripts/test installs it)";
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", "exec \"$@\" >>\"$0\" 2>&1", dir + "/proxy.log"};
    options.argv.insert(options.argv.end(), command.begin(), command.end());
    options.captureOutput = false;
    std::string error;
    process_ = spawnProcess(options, &error);
    if (process_.pid < 0) return error;
    if (!waitForListener("127.0.0.1", kProxyPort, 10s)) return "it does not listen: " + log();
    return "";
  }

  std::string log() const { return readFile(dir_ + "/" + kind_->log); }

  // By instance, then by client: how many requests the proxy saw answered.
  // A proxy records a request once its reply has gone, so the last ones may
  // still be coming: this waits until the records name `expected` requests
  // of each client.
  std::map<int, std::map<std::string, int>> answered(
      const std::map<std::string, int>& expected) const {
    std::map<int, std::map<std::string, int>> by;
    waitUntil(
        [&] {
          by = readAnswered();
          std::map<std::string, int> total;
          for (const auto& [instance, clients] : by) {
            for (const auto& [client, n] : clients) total[client] += n;
          }
          return total == expected;
        },
        5s);
    return by;
  }

 private:
  std::map<int, std::map<std::string, int>> readAnswered() const {
    std::map<int, std::map<std::string, int>> by;
    const std::regex line(kind_->answeredLine);
    std::istringstream lines(readFile(dir_ + "/" + kind_->requestLog));
    std::smatch m;
    for (std::string text; std::getline(lines, text);) {
      if (std::regex_match(text, m, line)) ++by[std::stoi(m[2].str())][m[1].str()];
    }
    return by;
  }

  Spawned process_;
  std::string dir_;
  const ProxyKind* kind_ = nullptr;
};

// A keep-alive client connection to the proxy from one source address.
class Client {
 public:
  explicit Client(std::string source) : source_(std::move(source)) {
    std::string error;
    fd_ = connectTo("127.0.0.1", kProxyPort, &error, source_);
    EXPECT_GE(fd_, 0) << source_ << ": " << error;
    reader_ = std::make_unique<ResponseReader>(fd_);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& source() const { return source_; }

  // Sends one GET with the given extra headers; "" when the answer names
  // this client, else what came instead.
  std::string ask(const std::string& headers, int n) {
    const std::string request = "GET /where?n=" + std::to_string(n) +
                                " HTTP/1.1\r\nHost: peerlet.test\r\n" + headers + "\r\n";
    if (fd_ < 0 || !sendAll(fd_, request)) return source_ + ": the request could not be sent";
    const Response r = reader_->next();
    if (r.complete && r.status == 200 && r.body == source_ + "\n") return "";
    return source_ + " sent [" + headers + "] and got " +
           (r.complete ? std::to_string(r.status) + " [" + r.body + "]" : "no whole response");
  }

 private:
  std::string source_;
  int fd_ = -1;
  std::unique_ptr<ResponseReader> reader_;
};

class ProxyTest : public ::testing::TestWithParam<ProxyKind> {
 protected:
  void SetUp() override {
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    for (int i = 1; i <= kInstances; ++i) {
      ASSERT_EQ(hosts_[i - 1].create("peer" + std::to_string(i), linkAddress(i) + "/24",
                                     instanceAddress(i) + "/24"),
                "");
      std::vector<std::string> launch = hosts_[i - 1].enterCommand();
      launch.push_back(PEERLET_BINARY);
      ASSERT_EQ(instances_[i - 1].launchCommand(launch, dirs_[i - 1].path()), "");
      ASSERT_TRUE(waitForListener(instanceAddress(i), 90, 10s)) << instances_[i - 1].log();
      acceptedBefore_[i - 1] = passiveOpens(hosts_[i - 1].procNet("snmp"));
    }
    startProxy();
  }

  void startProxy() {
    int count = 0;
    std::string site = readFile(sourcePath("packaging/" + GetParam().example));
    for (int i = 1; i <= kInstances; ++i) {
      site = replaceAll(site, exampleAddress(i), instanceAddress(i) + ":90", &count);
      ASSERT_EQ(count, 1) << GetParam().example << " names " << exampleAddress(i) << " once";
    }
    const std::string sitePath = proxyDir_.file(GetParam().example);
    ASSERT_TRUE(writeWholeFile(sitePath, site));
    ASSERT_EQ(proxy_.start(GetParam(), proxyDir_.path(), sitePath), "")
        << readFile(proxyDir_.file("proxy.log"));
  }

  // How often each client was named in instance i's log, and how many of its
  // lines are the proxy's own health checks (its link address, unforwarded).
  std::map<std::string, int> clientLines(int i, int* healthChecks) {
    std::map<std::string, int> clients;
    *healthChecks = 0;
    for (const auto& [address, n] : handledAddresses(instances_[i - 1].log())) {
      if (address.starts_with(linkAddress(i) + ":")) {
        *healthChecks += n;
      } else {
        clients[address] += n;
      }
    }
    return clients;
  }

  std::map<std::string, int> allClientLines() {
    std::map<std::string, int> all;
    int checks;
    for (int i = 1; i <= kInstances; ++i) {
      for (const auto& [address, n] : clientLines(i, &checks)) all[address] += n;
    }
    return all;
  }

  LinkedNamespace hosts_[kInstances];
  TempDir dirs_[kInstances];
  LaunchedService instances_[kInstances];
  long acceptedBefore_[kInstances] = {};
  TempDir proxyDir_;
  RunningProxy proxy_;
};

TEST_P(ProxyTest, EveryAnswerNamesTheRealClientOverReusedUpstreamConnections) {
  constexpr int kRounds = 60;
  std::vector<std::unique_ptr<Client>> clients;
  for (const std::string& source : kSources) clients.push_back(std::make_unique<Client>(source));
  std::map<std::string, int> asked;
  int n = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t c = 0; c < clients.size(); ++c) {
      const std::string& forged = kForgedHeaders[(round + c) % kForgedHeaders.size()];
      const std::string wrong = clients[c]->ask(forged, ++n);
      ASSERT_EQ(wrong, "") << proxy_.log();
      ++asked[clients[c]->source()];
    }
  }

  // The log line follows the reply, so the last ones may still be coming.
  waitUntil([&] { return allClientLines() == asked; }, 5s);
  EXPECT_EQ(allClientLines(), asked);

  // Each instance logged exactly the requests the proxy saw it answer.
  auto answered = proxy_.answered(asked);
  long upstreamConnections = 0;
  for (int i = 1; i <= kInstances; ++i) {
    int healthChecks = 0;
    const std::map<std::string, int> lines = clientLines(i, &healthChecks);
    EXPECT_FALSE(lines.empty()) << "instance " << i << " answered nothing";
    EXPECT_EQ(lines, answered[i]) << "instance " << i;
    EXPECT_EQ(unknownLogLines(instances_[i - 1].log()), std::vector<std::string>{});
    // Each health check is a connection of its own.
    upstreamConnections +=
        passiveOpens(hosts_[i - 1].procNet("snmp")) - acceptedBefore_[i - 1] - healthChecks;
  }
  EXPECT_GE(upstreamConnections, kInstances);
  EXPECT_LE(upstreamConnections * 10, n)
      << upstreamConnections << " upstream connections for " << n << " requests";
}

// Waits until `condition` holds, up to 10 s.
bool eventually(const std::function<bool()>& condition) {
  return waitUntil(condition, 10s);
}

TEST_P(ProxyTest, AStoppedInstanceLosesNoRequestAndNoInstanceLeftIsAnErrorTheProxyLogs) {
  constexpr int kPerClient = 100;
  std::atomic<int> progress{0};
  std::atomic<bool> paused{false};
  std::vector<std::string> wrong(kSources.size());
  std::vector<int> asked(kSources.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < kSources.size(); ++c) {
    threads.emplace_back([&, c] {
      Client client(kSources[c]);
      for (int k = 0; k < kPerClient && wrong[c].empty(); ++k) {
        // Half of each client's requests wait for the pause, so requests
        // still come once it began, however fast the first ones went.
        if (k == kPerClient / 2) eventually([&] { return paused.load(); });
        wrong[c] = client.ask(kForgedHeaders[k % kForgedHeaders.size()], k);
        ++asked[c];
        ++progress;
      }
    });
  }

  // Instance 2 is paused while requests reach it, so some are in flight,
  // sent to it and unanswered, when it stops.
  LaunchedService& stopping = instances_[1];
  const bool started = eventually([&] { return progress >= 40; });
  EXPECT_EQ(::kill(stopping.pid(), SIGSTOP), 0);  // no ASSERT while the clients run
  paused = true;
  const bool inFlight = eventually([&] {
    return connectionsWithUnreadData(hosts_[1].procNet("tcp6"), 90) +
               connectionsWithUnreadData(hosts_[1].procNet("tcp"), 90) >
           0;
  });
  ::kill(stopping.pid(), SIGTERM);
  ::kill(stopping.pid(), SIGCONT);
  const Exit stopped = stopping.waitForEnd();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(inFlight) << "no request was waiting at the paused instance";
  ASSERT_TRUE(stopped.ended);
  EXPECT_TRUE(stopped.exited && stopped.status == 0);
  EXPECT_EQ(lastLogMessage(stopping.log()), "Server stopped");

  for (std::size_t c = 0; c < kSources.size(); ++c) {
    EXPECT_EQ(wrong[c], "") << proxy_.log();
    EXPECT_EQ(asked[c], kPerClient);
  }

  // The stopped instance may have answered everything that waited for it
  // before it exited (a slow exit, as under a sanitizer). Requests after its
  // exit still come its way in turn, and it is gone.
  constexpr int kAfter = kInstances * 2;
  for (const std::string& source : kSources) {
    Client client(source);
    for (int k = 0; k < kAfter; ++k) EXPECT_EQ(client.ask("", k), "") << proxy_.log();
  }

  // The proxy says what it met at the stopped instance (HAProxy once its
  // health check has failed twice, 3 s apart).
  EXPECT_TRUE(waitUntil(
      [&] { return proxy_.log().find(GetParam().stoppedLogged(2)) != std::string::npos; }, 15s))
      << proxy_.log();

  // Once the others have stopped too, every log is complete: each answer a
  // client got has its line at one of the instances. A client has at most
  // one request in flight at a time, so the one in flight at the stop may
  // show once more: logged where it was answered, the reply lost, the request
  // sent elsewhere. That retried request is also the one the proxy's own log
  // may leave out (HAProxy does, now and then), so the proxy's record of who
  // answered what may be short by it, and no more.
  for (int i : {0, 2}) ASSERT_TRUE(instances_[i].stop(SIGTERM).ended);
  std::map<std::string, int> expected;
  for (const std::string& source : kSources) expected[source] = kPerClient + kAfter;
  auto answered = proxy_.answered(expected);
  std::map<int, std::map<std::string, int>> lines;
  int checks;
  for (int i = 1; i <= kInstances; ++i) lines[i] = clientLines(i, &checks);
  for (const std::string& source : kSources) {
    SCOPED_TRACE(source);
    int logged = 0;
    int recorded = 0;
    for (int i = 1; i <= kInstances; ++i) {
      logged += lines[i][source];
      recorded += answered[i][source];
      EXPECT_GE(lines[i][source], answered[i][source]) << "instance " << i << " lost lines";
    }
    EXPECT_GE(logged, expected[source]) << "answers without their log line";
    EXPECT_LE(logged, expected[source] + 1);
    EXPECT_GE(recorded, expected[source] - 1) << "the proxy's log of requests:\n" << proxy_.log();
    EXPECT_LE(logged - recorded, 1) << "lines of requests the proxy did not send";
  }

  // With no instance left, a request fails with an error status, and the
  // proxy's log says why.
  const std::string before = proxy_.log();
  const Response r =
      exchange("127.0.0.1", kProxyPort,
               "GET / HTTP/1.1\r\nHost: peerlet.test\r\nX-Forwarded-For: 203.0.113.66\r\n\r\n");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, GetParam().noInstanceStatus) << r.body;
  EXPECT_TRUE(eventually([&] {
    return proxy_.log().substr(before.size()).find(GetParam().noInstanceLogged) !=
           std::string::npos;
  })) << proxy_.log().substr(before.size());
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyTest, ::testing::Values(kNginx, kHAProxy),
                         [](const ::testing::TestParamInfo<ProxyKind>& p) { return p.param.name; });

}  // namespace
}  // namespace peerlet::test::operations
