"""TLS checks against a running device server, with clients written elsewhere: `openssl s_client`
and Python's ssl module.

Shared by the native test (tests/integration/tls_client_test.py) and the Wine scenario "tls"
(tests/wine/server/vmds_e2e.py). make_certificates() writes the keys and certificates (EC P-256,
made with the openssl command) into the instance directory; the caller starts the server there
with the startup-file lines of startup_lines() (relative paths: the instance directory) on a
pseudo-terminal, waits for it to listen, and hands run_checks():

    port      the server's TCP port
    device    the controller end of the pseudo-terminal (.write, .read_exactly, .master)
    certs     what make_certificates() returned
    log_path  the server's log file (debug mode on: the checks read its TLS session lines)
    stop      stop() -> stops the server and returns once it has stopped cleanly
"""

import os
import random
import re
import select
import socket
import ssl
import subprocess
import time


from checking import CheckFailed, check, connect, connect_when_listening, say  # noqa: F401


# ---- Certificates --------------------------------------------------------------------------

OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
"""


def openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0:
        raise CheckFailed(f"openssl {' '.join(args)} failed: {done.stderr.decode()[-500:]}")


def make_certificates(folder):
    """A CA with a server certificate for 127.0.0.1 and a client certificate, another CA with a
    client certificate of its own, a key of neither and a file that is no key. Returns the
    absolute paths by name."""
    config = os.path.join(folder, "openssl-test.cnf")
    with open(config, "w") as f:
        f.write(OPENSSL_CONFIG)

    def key(name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", f"{name}.key", cwd=folder)

    def ca(name, subject):
        key(name)
        openssl("req", "-x509", "-new", "-config", config, "-extensions", "ca", "-key",
                f"{name}.key", "-subj", f"/CN={subject}", "-days", "2", "-out", f"{name}.pem",
                cwd=folder)

    def issued(name, subject, by, extensions, serial):
        key(name)
        openssl("req", "-new", "-config", config, "-key", f"{name}.key", "-subj",
                f"/CN={subject}", "-out", f"{name}.csr", cwd=folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{by}.pem", "-CAkey", f"{by}.key",
                "-set_serial", str(serial), "-days", "2", "-extfile", config, "-extensions",
                extensions, "-out", f"{name}.pem", cwd=folder)

    ca("ca", "VMDS Test CA")
    issued("server", "127.0.0.1", "ca", "server", 1)
    issued("client", "VMDS Test Client", "ca", "client", 2)
    ca("other-ca", "Another CA")
    issued("other-client", "Stranger", "other-ca", "client", 3)
    key("unrelated")
    with open(os.path.join(folder, "garbage.key"), "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\nthis is no key\n-----END PRIVATE KEY-----\n")
    names = ["ca.pem", "server.pem", "server.key", "client.pem", "client.key", "other-ca.pem",
             "other-client.pem", "other-client.key", "unrelated.key", "garbage.key"]
    return {name: os.path.join(folder, name) for name in names}


def startup_lines(client_ca=True):
    """The TLS lines of the startup file, relative to the instance directory."""
    lines = ["TLSCertificate=server.pem", "TLSKey=server.key"]
    if client_ca:
        lines.append("TLSClientCA=ca.pem")
    return lines


def client_context(certs, with_certificate=True, other_ca=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(certs["ca.pem"])
    if with_certificate:
        prefix = "other-client" if other_ca else "client"
        context.load_cert_chain(certs[f"{prefix}.pem"], certs[f"{prefix}.key"])
    return context


# ---- Clients -------------------------------------------------------------------------------

def listening(port):
    """Whether a socket listens on `port`, from the kernel's socket table (a probe connection
    would be a client of its own). Under Wine the table lists the Windows program's sockets too."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                return True
    return False


def wait_listener_closed(port, seconds=10):
    """Returns once the server has closed its listener: it has accepted the client connected
    before and is busy with it (in its handshake or session)."""
    deadline = time.monotonic() + seconds
    while listening(port):
        if time.monotonic() >= deadline:
            raise CheckFailed(f"the server did not take the client within {seconds} s")
        time.sleep(0.02)


def tls_connect(port, context, seconds=10):
    sock = connect_when_listening(port, seconds)
    return context.wrap_socket(sock, server_hostname="127.0.0.1")


class SslClient:
    """A connected python ssl socket driven without blocking."""

    def __init__(self, sock):
        self.sock = sock
        sock.setblocking(False)

    def read_fds(self):
        return [self.sock]

    def write_fds(self):
        return [self.sock]

    def send(self, data):
        try:
            return self.sock.send(data)
        except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
            return 0

    def receive(self):
        got = bytearray()
        try:
            while True:
                piece = self.sock.recv(65536)
                if not piece:
                    break
                got += piece
                if not self.sock.pending():
                    break
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            pass
        return bytes(got)

    def close(self):
        self.sock.close()


class SClient:
    """`openssl s_client` with a client certificate, fed through its standard input and read
    from its standard output (-quiet: nothing else there; -ign_eof: the end of the input does
    not end the connection)."""

    def __init__(self, port, certs, folder):
        self.errors = open(os.path.join(folder, "s_client.err"), "wb")
        self.process = subprocess.Popen(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-quiet", "-ign_eof",
             "-CAfile", certs["ca.pem"], "-verify_return_error", "-verify_ip", "127.0.0.1",
             "-cert", certs["client.pem"], "-key", certs["client.key"]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors)
        os.set_blocking(self.process.stdin.fileno(), False)
        os.set_blocking(self.process.stdout.fileno(), False)

    def read_fds(self):
        return [self.process.stdout]

    def write_fds(self):
        return [self.process.stdin]

    def send(self, data):
        try:
            return os.write(self.process.stdin.fileno(), data)
        except BlockingIOError:
            return 0

    def receive(self):
        try:
            return os.read(self.process.stdout.fileno(), 65536)
        except BlockingIOError:
            return b""

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
        self.process.stdin.close()
        self.process.stdout.close()
        self.errors.close()


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def both_ways(client, device, size, what, seconds=180):
    """`size` random bytes each way at once, client to device and device to client; both must
    arrive whole and in order."""
    up, down = random_bytes(size, 1), random_bytes(size, 2)
    sent_up = sent_down = 0
    got_up, got_down = bytearray(), bytearray()
    deadline = time.monotonic() + seconds
    while len(got_up) < size or len(got_down) < size:
        if time.monotonic() >= deadline:
            break
        if sent_up < size:
            sent_up += client.send(up[sent_up:sent_up + 16384])
        if sent_down < size:
            try:
                sent_down += os.write(device.master, down[sent_down:sent_down + 4096])
            except BlockingIOError:
                pass
        got_down += client.receive()
        try:
            got_up += os.read(device.master, 65536)
        except BlockingIOError:
            pass
        readers = client.read_fds() + [device.master]
        writers = (client.write_fds() if sent_up < size else []) + \
            ([device.master] if sent_down < size else [])
        select.select(readers, writers, [], 0.05)
    check(bytes(got_up) == up, f"{what}: {size} bytes reached the device intact",
          f"got {len(got_up)} bytes")
    check(bytes(got_down) == down, f"{what}: {size} bytes reached the client intact",
          f"got {len(got_down)} bytes")


class Log:
    """The server's log file, read from a mark on: the bulk transfers fill it with debug dumps,
    so only what came after the mark is read and split (the caller checks the whole file's form
    elsewhere). Messages are the lines without their time stamp."""

    STAMP = len("Dec-08-2026 01:56:09 ")

    def __init__(self, path):
        self.path = path

    def mark(self):
        try:
            return os.path.getsize(self.path)
        except FileNotFoundError:
            return 0

    def since(self, mark):
        try:
            with open(self.path, "rb") as f:
                f.seek(mark)
                data = f.read()
        except FileNotFoundError:
            return []
        end = data.rfind(b"\r\n")
        if end < 0:
            return []
        return [line[self.STAMP:].decode("latin-1") for line in data[:end].split(b"\r\n")]

    def wait(self, predicate, mark, what, seconds=20):
        """The first message after `mark` that `predicate` accepts."""
        deadline = time.monotonic() + seconds
        while True:
            for line in self.since(mark):
                if predicate(line):
                    return line
            if time.monotonic() >= deadline:
                raise CheckFailed(f"{what} not logged within {seconds} s; log ends: "
                                  f"{self.since(mark)[-10:]}")
            time.sleep(0.05)

    def wait_line(self, text, mark, seconds=20):
        return self.wait(lambda line: line == text, mark, repr(text), seconds)

    def wait_prefix(self, prefix, mark, what, seconds=20):
        line = self.wait(lambda line: line.startswith(prefix), mark, f"{what}: {prefix!r}...",
                         seconds)
        say(f"ok: {what}: logged {line!r}")
        return line

    def wait_closed(self, mark, seconds=10):
        endings = (" closed session", " reset connection", " aborted connection", " disconnected")
        self.wait(lambda m: m.startswith("127.0.0.1") and m.endswith(endings), mark,
                  "the session's end", seconds)


def handshake_refused(port, context, log, what):
    """A python ssl client whose handshake the server refuses; returns the server's log line."""
    mark = log.mark()
    sock = connect_when_listening(port, 20)
    failed = None
    try:
        with context.wrap_socket(sock, server_hostname="127.0.0.1") as tls:
            # In TLS 1.2 the client's certificate is judged within the handshake; a client may
            # still see the refusal only at its first read.
            tls.sendall(b"x")
            tls.recv(1)
    except (ssl.SSLError, ConnectionError, OSError) as error:
        failed = error
    check(failed is not None, f"{what}: the client's connection fails", f"{failed}")
    return log.wait_prefix("127.0.0.1 TLS handshake failed: ", mark, what)


def serve_next(port, certs, device, log, port_name, what, close_command=False):
    """The next client with a good certificate gets a session and its bytes go through; with
    `close_command` it then ends the session with the close command in a record of its own."""
    mark = log.mark()
    with tls_connect(port, client_context(certs)) as tls:
        log.wait_line("127.0.0.1 connected to " + port_name, mark)
        tls.sendall(b"next")
        check(device.read_exactly(4, 10) == b"next", f"after {what}: the next client is served")
        if close_command:
            tls.sendall(b"SSSP=0")
            log.wait_line("127.0.0.1 issued SSSP=0, closing session", mark)
            say("ok: the close command inside TLS closes the session")
            return
    log.wait_closed(mark)


def run_checks(port, device, certs, log_path, stop, size=1 << 20, work=None):
    work = work or os.path.dirname(certs["ca.pem"])
    log = Log(log_path)

    # openssl s_client: the handshake with a client certificate, 1 MB both ways.
    mark = log.mark()
    client = SClient(port, certs, work)
    try:
        connected = log.wait_prefix("127.0.0.1 connected to ", mark, "s_client")
        port_name = connected[len("127.0.0.1 connected to "):]
        negotiated = log.wait_prefix("127.0.0.1 TLS session: TLSv1.2, TLS-ECDHE-ECDSA-WITH-",
                                     mark, "s_client")
        check(negotiated.endswith(("GCM-SHA256", "GCM-SHA384", "CHACHA20-POLY1305-SHA256")),
              "an AEAD suite was agreed", negotiated)
        both_ways(client, device, size, "openssl s_client")
    finally:
        client.close()
    log.wait_closed(mark)

    # Python ssl with a client certificate: 1 MB both ways, then the close alert ends it.
    mark = log.mark()
    tls = tls_connect(port, client_context(certs))
    check(tls.version() == "TLSv1.2", "python ssl: TLS 1.2 agreed", tls.version())
    log.wait_prefix("127.0.0.1 connected to ", mark, "python ssl")
    both_ways(SslClient(tls), device, size, "python ssl")
    tls.setblocking(True)
    tls.settimeout(10)
    tls.unwrap().close()  # the close alert, then the TCP close
    log.wait_line("127.0.0.1 closed session", mark)

    # Refused handshakes; each time the next client is served.
    line = handshake_refused(port, client_context(certs, with_certificate=False), log,
                             "no client certificate")
    check("client" in line.lower() and "cert" in line.lower(),
          "the line says that no client certificate came", line)
    serve_next(port, certs, device, log, port_name, "a client without a certificate")

    line = handshake_refused(port, client_context(certs, other_ca=True), log,
                             "a certificate of another CA")
    check("verif" in line.lower(), "the line says that the certificate did not verify", line)
    serve_next(port, certs, device, log, port_name, "a certificate of another CA")

    # A plain TCP client: refused at its first bytes, the instance goes on.
    mark = log.mark()
    with connect_when_listening(port, 20) as plain:
        plain.sendall(b"hello, plain text\r\n")
        ended = False
        deadline = time.monotonic() + 10
        try:
            while time.monotonic() < deadline:
                if not plain.recv(4096):  # an alert may come before the close
                    ended = True
                    break
        except ConnectionError:
            ended = True
        check(ended, "a plain TCP client is closed by the server")
    log.wait_prefix("127.0.0.1 TLS handshake failed: ", mark, "plain TCP")
    check(not any(" connected to " in m for m in log.since(mark)),
          "the plain TCP client got no session")
    serve_next(port, certs, device, log, port_name, "a plain TCP client")

    # A handshake that stalls is cut at the bound; no session meanwhile, the next one served.
    mark = log.mark()
    with connect_when_listening(port, 20) as stalled:
        wait_listener_closed(port)
        log.wait_line("127.0.0.1 TLS handshake timed out", mark, 30)
        stalled.settimeout(10)
        try:
            check(stalled.recv(1) == b"", "the stalled client is closed")
        except ConnectionError:
            say("ok: the stalled client is closed (reset)")
    check(not any(" connected to " in m for m in log.since(mark)),
          "the stalled client got no session")
    serve_next(port, certs, device, log, port_name, "a stalled handshake", close_command=True)

    # A stop during a handshake ends it at once: no time-out line, a clean stop.
    mark = log.mark()
    with connect_when_listening(port, 20):
        wait_listener_closed(port)
        stop()
    check("127.0.0.1 TLS handshake timed out" not in log.since(mark),
          "a stop during a handshake does not wait for its bound")


def client_leaves_stalled_device(port, device, certs, log_path, amount=4 << 20):
    """The device takes nothing while a TLS client sends megabytes and leaves: the session ends
    soon after the client's close, at most the queue bound is kept for the device and the rest
    is dropped and counted (every byte the client sent is either delivered or counted), and the
    next client is served. Run it with debug mode off."""
    log = Log(log_path)
    mark = log.mark()
    context = client_context(certs, with_certificate=False)
    data = random_bytes(amount, 7)
    sent = 0
    with tls_connect(port, context) as tls:
        tls.setblocking(False)
        while sent < len(data):
            try:
                sent += tls.send(data[sent:sent + 16384])
            except (ssl.SSLWantWriteError, BlockingIOError):
                if not select.select([], [tls], [], 0.3)[1]:
                    break
        tls.setblocking(True)
    closed = time.monotonic()
    check(sent > 256 * 1024, f"the sockets took {sent} bytes before the device held them back")
    log.wait_line("127.0.0.1 closed session", mark)
    took = time.monotonic() - closed
    check(took < 2.5, f"the session ended soon after the client left ({took:.2f} s)")
    line = log.wait(lambda m: m.startswith("Dropped "), mark, "the dropped bytes")
    dropped = int(re.match(r"Dropped (\d+) bytes from 127\.0\.0\.1: ", line).group(1))
    with tls_connect(port, context) as tls:
        tls.sendall(b"next")
        got = b""
        deadline = time.monotonic() + 10
        while not got.endswith(b"next") and time.monotonic() < deadline:
            got += device.read_exactly(1, max(0.0, deadline - time.monotonic()))
            got += device.read_for(0)
    check(got.endswith(b"next"), "the next client's bytes reach the device")
    delivered = len(got) - 4
    check(got[:delivered] == data[:delivered], "the device got an unchanged beginning")
    check(delivered + dropped == sent, f"every byte sent is delivered or counted as dropped "
          f"({delivered} + {dropped} of {sent})")
