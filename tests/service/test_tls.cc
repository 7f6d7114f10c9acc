// The TCP listeners over HTTPS (serve --tls-cert --tls-key): TLS 1.2 and
// 1.3 only, AEAD ciphers in the server's order, no SHA-1 handshake
// signature, Strict-Transport-Security on HTTPS answers alone, the
// certificate's names as given, the token as over plain HTTP, credentials
// refused when they are unfit, and the limits of the connection screen for
// peers that never finish a handshake.
#include "raw_client.h"
#include "service_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace service_test;

// SetUp writes this value to the token file and Ping sends it as the bearer token, so both sides
// change together here.
const std::string kToken = "0123456789abcdef0123456789abcdef";
// The whole body, final newline included, because the tests compare it for equality and not by a
// search.
const char kPong[] = "{\"error_code\":0,\"data\":\"pong\"}\n";

// Holds what one test needs: a folder with certificate, key and token file, a port, and the server
// process. A test either calls Start or fills server_ itself, and then talks to the server through
// Ping.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeCertificate(dir_);
        WriteFile(dir_ / "token", kToken + "\n", 0600);
    }

    // The options that all servers here share, with the test's own appended. No TCP address is
    // among them: a test adds --listen or hands sockets in.
    std::vector<std::string> Args(const std::vector<std::string> &more) const
    {
        std::vector<std::string> args = {"--modules",       kGoodModules,  "--socket",
                                         dir_ / "api.sock", "--lock-dir",  dir_ / "locks",
                                         "--token-file",    dir_ / "token"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // Waits until the port answers or the process has ended, so a server that rejects its options
    // fails the test at once, with its error output. Without the second condition the wait would
    // run to its limit first. A failed ASSERT leaves Start, not the test that called it.
    void Start(const std::vector<std::string> &more)
    {
        server_ = std::make_unique<Process>(Serve(Args(more)));
        ASSERT_TRUE(WaitFor([this] { return AnswersTcp(port_) || !server_->Running(); }));
        ASSERT_TRUE(server_->Running()) << server_->Err();
    }

    // Sends one ping call by curl, which trusts the test's own certificate and no other for HTTPS.
    // The extra options in tls go before the URL; -d makes the request a POST.
    Http Ping(const std::string &url, const std::vector<std::string> &tls = {})
    {
        std::vector<std::string> args = {"--cacert", dir_ / "cert.pem",
                                         "-H",       "Authorization: Bearer " + kToken,
                                         "-H",       "Content-Type: application/json",
                                         "-d",       Envelope("Test.Beta", "ping")};
        args.insert(args.end(), tls.begin(), tls.end());
        args.push_back(url);
        return Curl(args);
    }

    std::string Url(const std::string &host = "127.0.0.1") const
    {
        return "https://" + host + ":" + std::to_string(port_) + "/api";
    }

    TempDir dir_;
    const int port_ = FreePort();
    // Declared last and so destroyed first, before the folder that holds its socket, locks and
    // credentials.
    std::unique_ptr<Process> server_;
};

TEST_F(TlsTest, SpeaksTls12And13Only)
{
    Start({"--listen", "127.0.0.1:" + std::to_string(port_), "--tls-cert", dir_ / "cert.pem",
           "--tls-key", dir_ / "key.pem"});
    for (const char *version : {"1.2", "1.3"}) {
        // Lower and upper bound are the same, so curl offers exactly one version: "1.2" becomes
        // --tlsv1.2 --tls-max 1.2. Without the upper bound a newer version could be agreed and the
        // case would prove nothing.
        const Http http = Ping(Url(), {std::string("--tlsv") + version, "--tls-max", version});
        EXPECT_EQ(200, http.status) << version << ": " << http.curl_err;
        EXPECT_EQ(kPong, http.body) << version;
    }
    for (const char *version : {"1.0", "1.1"}) {
        const Http http = Ping(Url(), {std::string("--tlsv") + version, "--tls-max", version});
        EXPECT_EQ(35, http.curl_status) << version << " was accepted"; // CURLE_SSL_CONNECT_ERROR
    }
    // The names the certificate was made for verify; plain HTTP gets no answer.
    EXPECT_EQ(kPong, Ping(Url("localhost"),
                          {"--resolve", "localhost:" + std::to_string(port_) + ":127.0.0.1"})
                         .body);
    // Rules out success and nothing more: a dropped connection and an error status both pass.
    EXPECT_NE(200, Curl({"http://127.0.0.1:" + std::to_string(port_) + "/api"}).status);
    // A 401 can arrive only through a finished handshake, so this shows that the token is asked
    // for after TLS is up. If the handshake is what failed, curl's message says so.
    const Http no_token = Curl({"--cacert", dir_ / "cert.pem", Url()});
    EXPECT_EQ(401, no_token.status) << no_token.curl_err;
}

// A handed-in socket named http stays plain beside the HTTPS ones.
TEST_F(TlsTest, HandedInSocketsByName)
{
    const int plain = FreePort();
    // The name=address pairs before "--" describe the sockets to hand over; what follows is the
    // command that receives them. Args adds no --listen here, so these two are the TCP addresses
    // the server is given.
    std::vector<std::string> argv = {kListen,
                                     "http=127.0.0.1:" + std::to_string(plain),
                                     "https=127.0.0.1:" + std::to_string(port_),
                                     "--",
                                     kProgram,
                                     "serve"};
    for (const std::string &arg :
         Args({"--tls-cert", dir_ / "cert.pem", "--tls-key", dir_ / "key.pem"}))
        argv.push_back(arg);
    server_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(WaitFor([&] { return AnswersTcp(port_) || !server_->Running(); }));
    ASSERT_TRUE(server_->Running()) << server_->Err();
    const Http tls = Ping(Url());
    EXPECT_EQ(kPong, tls.body);
    // The age is in seconds: 365 days of 86400 seconds make 31536000.
    EXPECT_EQ("max-age=31536000", tls.Header("strict-transport-security"));
    const Http http = Ping("http://127.0.0.1:" + std::to_string(plain) + "/api");
    EXPECT_EQ(kPong, http.body);
    EXPECT_EQ(0u, http.headers.count("strict-transport-security"));
}

// One row of the handshake table. An empty cipher matches what AgreedCipher returns for a failed
// handshake, so refusals and agreements go through the same comparison.
struct HandshakeCase {
    const char *what;
    std::vector<std::string> args; // openssl s_client's
    const char *cipher;            // the one the server picks; "" for a refusal
};

// openssl's own security level would refuse SHA-1 before the server does.
// clang-format off
const HandshakeCase kHandshakes[] = {
    {"CBC suites on TLS 1.2",
     {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA"},
     ""},
    {"an ECDSA signature over SHA-1",
     {"-tls1_2", "-sigalgs", "ECDSA+SHA1", "-cipher", "DEFAULT:@SECLEVEL=0"}, ""},
    {"an ECDSA signature over SHA-256", {"-tls1_2", "-sigalgs", "ECDSA+SHA256"},
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"the server's order on TLS 1.2",
     {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
     "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"ChaCha20 where the client has nothing else",
     {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"the server's order on TLS 1.3",
     {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384"},
     "TLS_AES_256_GCM_SHA384"},
};
// clang-format on

// The cipher openssl s_client reports agreed, "" when the handshake failed.
std::string AgreedCipher(const std::string &out)
{
    const std::string mark = ", Cipher is ";
    const size_t at = out.find(mark);
    if (at == std::string::npos)
        return "";
    // Takes the text between the mark and the end of the line: "New, TLSv1.3, Cipher is
    // TLS_AES_256_GCM_SHA384" gives "TLS_AES_256_GCM_SHA384". With no newline the length comes out
    // larger than what is left, and substr stops at the end of the text.
    const std::string cipher = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    // openssl prints "(NONE)" when nothing was agreed; mapping it to "" makes it equal to output
    // that lacks the mark.
    return cipher == "(NONE)" ? "" : cipher;
}

TEST_F(TlsTest, AeadSuitesInTheServersOrderAndNoSha1Signatures)
{
    Start({"--listen", "127.0.0.1:" + std::to_string(port_), "--tls-cert", dir_ / "cert.pem",
           "--tls-key", dir_ / "key.pem"});
    // One server takes all rows in turn, so it also has to survive the refused handshakes to
    // answer the later ones.
    for (const HandshakeCase &c : kHandshakes) {
        std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Result r = RunProgram(argv);
        EXPECT_EQ(c.cipher, AgreedCipher(r.out)) << c.what << "\n" << r.out << r.err;
    }
}

TEST_F(TlsTest, UnfitCredentialsAreRefused)
{
    MakeCertificate(dir_, "other-");
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    // Group read is enough to make the key unfit. The key also belongs to another certificate, so
    // the second case passes only if the file mode is what gets reported.
    ASSERT_EQ(0, chmod((dir_ / "other-key.pem").c_str(), 0640));
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--tls-cert", dir_ / "cert.pem"}, "--tls-cert and --tls-key go together"},
        {{"--tls-cert", dir_ / "cert.pem", "--tls-key", dir_ / "other-key.pem"},
         "the TLS key file " + (dir_ / "other-key.pem") +
             " can be read by others than its owner (mode 0640)"},
        {{"--tls-cert", dir_ / "token", "--tls-key", dir_ / "key.pem"},
         "the TLS certificate and key (" + (dir_ / "token") + ", " + (dir_ / "key.pem") +
             ") cannot be used"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> more = {"--listen", listen};
        more.insert(more.end(), c.args.begin(), c.args.end());
        const Result r = RunProgram(Serve(Args(more)));
        EXPECT_EQ(2, r.status) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
    }
    // With the mode put right, the mismatch between key and certificate is the one reason left to
    // refuse.
    ASSERT_EQ(0, chmod((dir_ / "other-key.pem").c_str(), 0600));
    const Result mismatched =
        RunProgram(Serve(Args({"--listen", listen, "--tls-cert", dir_ / "cert.pem", "--tls-key",
                               dir_ / "other-key.pem"})));
    EXPECT_EQ(2, mismatched.status);
    EXPECT_NE(std::string::npos, mismatched.err.find("cannot be used")) << mismatched.err;
}

// The screen cannot read a head behind TLS, but the request timeout holds.
TEST_F(TlsTest, APeerThatNeverHandshakesIsClosed)
{
    Start({"--listen", "127.0.0.1:" + std::to_string(port_), "--tls-cert", dir_ / "cert.pem",
           "--tls-key", dir_ / "key.pem", "--request-timeout", "1"});
    RawClient silent = RawClient::Tcp(port_);
    ASSERT_TRUE(silent.connected());
    // A socket turns readable on data and on close alike; the empty read that follows tells that
    // the server closed it without sending a byte.
    ASSERT_TRUE(silent.Readable(15000)) << "still open";
    EXPECT_EQ("", silent.ReadToEnd());
    // The server still answers others after it has dropped the silent peer.
    EXPECT_EQ(kPong, Ping(Url()).body);
}

} // namespace
