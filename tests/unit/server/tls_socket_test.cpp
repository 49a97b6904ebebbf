// The TLS socket a session runs over, against an mbed TLS client over an in-memory connection
// whose server-to-client side holds only a few bytes: plaintext left in a record after a short
// receive, records the socket takes only in part (the library's retry with the same bytes), and
// the client's close alert.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls.h"

namespace {

// A throw-away self-signed EC P-256 certificate and its key, made for this test only.
constexpr const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBijCCAS+gAwIBAgIUEGQA2uKnFVK70Ueia9HZE8ZeDXkwCgYIKoZIzj0EAwIw
GTEXMBUGA1UEAwwOdm1kcy11bml0LXRlc3QwIBcNMjYxMjA4MDIwMzQ5WhgPMjEy
NjExMTQwMjAzNDlaMBkxFzAVBgNVBAMMDnZtZHMtdW5pdC10ZXN0MFkwEwYHKoZI
zj0CAQYIKoZIzj0DAQcDQgAEeQDoKpkUOFpouC7BmzoXhICnazK3xrktHpSGSItZ
Bmo+tKfWt5nIvZhkFwNZHXKNlzvkZNo5Eb2nY3BJeAxUPqNTMFEwHQYDVR0OBBYE
FGZsLVunDXCYJiQLQNwNf192sLREMB8GA1UdIwQYMBaAFGZsLVunDXCYJiQLQNwN
f192sLREMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAOB3SDVE
BU2boHDOE1k+4oiE+D3uVC6LnqFSml1fV5SvAiEA5km8IuZCJ7Emh3taF+k14NYQ
dFJw59ScWUUfEI8jPLE=
-----END CERTIFICATE-----
)";
constexpr const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgNObOhHE5vjOp/R+v
EDTUY2ih3RcJN1haWrpb35Bif1qhRANCAAR5AOgqmRQ4Wmi4LsGbOheEgKdrMrfG
uS0elIZIi1kGaj60p9a3mci9mGQXA1kdco2XO+Rk2jkRvadjcEl4DFQ+
-----END PRIVATE KEY-----
)";

// One direction of the connection: at most `capacity` bytes in flight.
struct Pipe {
  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity = 1 << 20;
  bool closed = false;

  std::size_t Put(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    const std::size_t room = capacity > bytes.size() ? capacity - bytes.size() : 0;
    const std::size_t n = std::min(room, size);
    bytes.insert(bytes.end(), data, data + n);
    return n;
  }
  // -1: nothing there yet; 0: closed and empty.
  int Take(std::uint8_t* buffer, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    if (bytes.empty()) return closed ? 0 : -1;
    const std::size_t n = std::min(size, bytes.size());
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
  }
};

// The server's end of the connection. Its event is always signalled: a wait returns at once and
// the caller tries again.
class PipeSocket final : public os::Socket {
 public:
  PipeSocket(Pipe& in, Pipe& out) : in_(in), out_(out), event_(os::CreateEvent(true)) {
    event_->Set();
  }
  int SetNonBlocking() override { return 0; }
  int SetNoDelay() override { return 0; }
  int Bind(std::uint16_t, std::uint32_t) override { return 0; }
  int Listen(int) override { return 0; }
  std::unique_ptr<os::Socket> Accept(std::string*, int* error) override {
    *error = os::kErrInvalidParameter;
    return nullptr;
  }
  int SelectEvents(unsigned) override { return 0; }
  os::Waitable* EventWaitable() override { return event_.get(); }
  unsigned TakeEvents(int* error) override {
    *error = 0;
    return os::kNetRead | os::kNetWrite;
  }
  int BytesWaiting(std::size_t* count) override {
    std::lock_guard<std::mutex> lock(in_.mutex);
    *count = in_.bytes.size();
    return 0;
  }
  int Receive(std::uint8_t* buffer, std::size_t size, std::size_t* got) override {
    const int n = in_.Take(buffer, size);
    *got = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n < 0 ? os::kWsaWouldBlock : 0;
  }
  int Send(const std::uint8_t* data, std::size_t size, std::size_t* sent) override {
    *sent = out_.Put(data, size);
    return *sent == 0 && size != 0 ? os::kWsaWouldBlock : 0;
  }
  std::uint16_t LocalPort() const override { return 0; }

 private:
  Pipe& in_;
  Pipe& out_;
  std::unique_ptr<os::Event> event_;
};

// The client: mbed TLS over the other ends of the pipes.
struct Client {
  Pipe& in;
  Pipe& out;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context random;
  mbedtls_ssl_config config;
  mbedtls_ssl_context ssl;

  Client(Pipe& fromServer, Pipe& toServer) : in(fromServer), out(toServer) {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&random);
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
    EXPECT_EQ(mbedtls_ctr_drbg_seed(&random, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
    EXPECT_EQ(mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT,
                                          MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              0);
    mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &random);
    EXPECT_EQ(mbedtls_ssl_setup(&ssl, &config), 0);
    mbedtls_ssl_set_bio(&ssl, this, &Client::BioSend, &Client::BioReceive, nullptr);
  }
  ~Client() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_ctr_drbg_free(&random);
    mbedtls_entropy_free(&entropy);
  }
  static int BioSend(void* self, const unsigned char* data, std::size_t size) {
    const std::size_t n = static_cast<Client*>(self)->out.Put(data, size);
    return n == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : static_cast<int>(n);
  }
  static int BioReceive(void* self, unsigned char* buffer, std::size_t size) {
    const int n = static_cast<Client*>(self)->in.Take(buffer, size);
    return n < 0 ? MBEDTLS_ERR_SSL_WANT_READ : n;
  }
  int Handshake() {
    for (int tries = 0; tries < 1000000; ++tries) {
      const int ret = mbedtls_ssl_handshake(&ssl);
      if (ret != MBEDTLS_ERR_SSL_WANT_READ && ret != MBEDTLS_ERR_SSL_WANT_WRITE) return ret;
      std::this_thread::yield();
    }
    return -1;
  }
  // Reads whatever records have arrived; the size of each read is one record's plaintext.
  std::vector<std::size_t> ReadAll(std::vector<std::uint8_t>& into) {
    std::vector<std::size_t> records;
    std::uint8_t buffer[4096];
    for (;;) {
      const int ret = mbedtls_ssl_read(&ssl, buffer, sizeof buffer);
      if (ret <= 0) break;
      records.push_back(static_cast<std::size_t>(ret));
      into.insert(into.end(), buffer, buffer + ret);
    }
    return records;
  }
};

std::string WriteFile(const std::string& name, const char* text) {
  const std::string path = ::testing::TempDir() + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  std::fputs(text, file);
  std::fclose(file);
  return path;
}

TEST(TlsSocket, BufferedPlaintextPartialRecordsAndTheCloseAlert) {
  TlsFiles files;
  files.certificate = WriteFile("vmds_tls_unit.pem", kCertificate);
  files.key = WriteFile("vmds_tls_unit.key", kKey);
  std::string error;
  std::unique_ptr<TlsConfig> config = LoadTlsConfig(files, &error);
  ASSERT_NE(config, nullptr) << error;

  Pipe toServer, toClient;
  Client client(toClient, toServer);
  std::unique_ptr<os::Socket> socket = std::make_unique<PipeSocket>(toServer, toClient);
  std::unique_ptr<os::Event> exitEvent = os::CreateEvent(true);
  LogSettings log;
  log.LogFilename.clear();
  int clientResult = 1;
  std::thread clientThread([&] { clientResult = client.Handshake(); });
  const TlsHandshakeResult handshake =
      config->Handshake(socket, *exitEvent, 10000, "127.0.0.1", log);
  clientThread.join();
  ASSERT_EQ(handshake.outcome, TlsHandshakeResult::Outcome::kDone) << handshake.reason;
  ASSERT_EQ(clientResult, 0);
  EXPECT_EQ(handshake.negotiated.rfind("TLSv1.2, TLS-ECDHE-ECDSA-WITH-", 0), 0u)
      << handshake.negotiated;
  EXPECT_TRUE(socket->ReceivesInRecords());

  // One record of 1000 bytes from the client: 64 at a time, the rest held as buffered input
  // (no read event would come for it) until the last piece has been taken.
  std::vector<std::uint8_t> up(1000);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(mbedtls_ssl_write(&client.ssl, up.data(), up.size()), 1000);
  std::vector<std::uint8_t> received;
  std::size_t got = 0;
  EXPECT_FALSE(socket->HasBufferedInput());
  while (received.size() < up.size()) {
    std::uint8_t chunk[64];
    ASSERT_EQ(socket->Receive(chunk, sizeof chunk, &got), 0);
    ASSERT_GT(got, 0u);
    received.insert(received.end(), chunk, chunk + got);
    EXPECT_EQ(socket->HasBufferedInput(), received.size() < up.size()) << received.size();
  }
  EXPECT_EQ(received, up);
  EXPECT_EQ(socket->Receive(received.data(), 64, &got), os::kWsaWouldBlock);

  // Toward the client a record (64 bytes of plaintext, 93 on the wire) fits once: the second
  // is taken in part and stays with the library; only bytes in whole records are reported sent,
  // and the caller's retry with the same bytes finishes it.
  std::vector<std::uint8_t> down(200);
  for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<std::uint8_t>(255 - i);
  toClient.capacity = 100;
  std::size_t sent = 0;
  ASSERT_EQ(socket->Send(down.data(), down.size(), &sent), 0);
  EXPECT_EQ(sent, 64u);
  std::size_t offset = sent;
  EXPECT_EQ(socket->Send(down.data() + offset, down.size() - offset, &sent), os::kWsaWouldBlock);
  EXPECT_EQ(sent, 0u);
  std::vector<std::uint8_t> delivered;
  std::vector<std::size_t> records;
  for (int round = 0; offset < down.size() && round < 100; ++round) {
    for (std::size_t record : client.ReadAll(delivered)) records.push_back(record);
    const int result = socket->Send(down.data() + offset, down.size() - offset, &sent);
    ASSERT_TRUE(result == 0 || result == os::kWsaWouldBlock) << result;
    offset += sent;
  }
  ASSERT_EQ(offset, down.size());
  toClient.capacity = 1 << 20;
  for (std::size_t record : client.ReadAll(delivered)) records.push_back(record);
  EXPECT_EQ(delivered, down);
  EXPECT_EQ(records, (std::vector<std::size_t>{64, 64, 64, 8}));

  // The client's close alert is the end of the stream.
  int ret;
  while ((ret = mbedtls_ssl_close_notify(&client.ssl)) == MBEDTLS_ERR_SSL_WANT_WRITE) {
  }
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(socket->Receive(received.data(), 64, &got), 0);
  EXPECT_EQ(got, 0u);
  std::remove(files.certificate.c_str());
  std::remove(files.key.c_str());
}

}  // namespace
