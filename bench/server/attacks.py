# The attackers of bench/server/attacks.sh and the real polls timed meanwhile; prints one line of
# figures per phase. Arguments: PLAIN_PORT TLS_PORT SERVER_PID PHASE...
import multiprocessing
import resource
import selectors
import socket
import ssl
import sys
import threading
import time

plain_port, tls_port, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
phases = sys.argv[4:]
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
TLS = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TLS.check_hostname = False
TLS.verify_mode = ssl.CERT_NONE


def mb(field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) // 1024


def request(body):
    return b"POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: %d\r\n\r\n%s\r\n\r\n" % (len(body), body)


def regdata(name, pw, acct, partner):
    return b"name%%3D%s%%2Cpw%%3D%s%%2Cacct%%3D%s%%2Cchatwith%%3D%s" % (name, pw, acct, partner)


POLL = request(b"a=retrievingchattext&regdata=" + regdata(b"poller", b"poller-pw", b"1001", b"fetcher"))
DOWNLOAD = request(b"a=dlfile&fn=ZuviChat.000018.exe&regdata=" + regdata(b"fetcher", b"fetcher-pw", b"1002", b"poller"))


def exchange(data, port=None, tls=False, timeout=10, source="127.0.0.1"):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port or plain_port))
    if tls:
        s = TLS.wrap_socket(s)
    s.sendall(data)
    got = b""
    try:
        while True:
            c = s.recv(65536)
            if not c:
                break
            got += c
    except (OSError, ssl.SSLError):
        pass
    s.close()
    return got


class poller:
    """Real polls every 50 ms from 127.0.0.1 while a phase runs: answered (200 and the
    retrieve's own status, not a refusal) or not, and the slowest."""

    def __init__(self):
        self.answered = self.sent = 0
        self.slowest = 0.0
        self.on = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.on:
            t = time.monotonic()
            try:
                r = exchange(POLL, timeout=10)
            except OSError:
                r = b""
            took = time.monotonic() - t
            self.sent += 1
            if r.startswith(b"HTTP/1.1 200") and b"Fail" not in r:
                self.answered += 1
            self.slowest = max(self.slowest, took)
            time.sleep(max(0.0, 0.05 - took))

    def stop(self):
        self.on = False
        self.thread.join()
        return f"real polls answered {self.answered} of {self.sent}, slowest {self.slowest * 1000:.0f} ms"


def attacker_address(i, addresses):
    return f"127.0.0.{2 + i % addresses}"


def lengths():
    for tls in (False, True):
        # Every thread that serves them has made its allocator arena first, which VmPeak counts.
        for _ in range(40):
            exchange(POLL, tls_port if tls else plain_port, tls)
        peak = mb("VmPeak")
        codes = {}
        for e in range(33, 65):
            for n in [2**e - 1, 2**e] if e < 64 else [2**64 - 1, 2**64, 10**30]:
                data = b"POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: %d\r\n\r\na" % n
                r = exchange(data, tls_port if tls else plain_port, tls)
                code = r[9:12].decode() or "none"
                codes[code] = codes.get(code, 0) + 1
        alive = exchange(POLL).startswith(b"HTTP/1.1 200")
        print(f"lengths ({'TLS' if tls else 'plain'}): {sum(codes.values())} requests, statuses {codes}, "
              f"server alive {alive}, VmPeak {peak} MB -> {mb('VmPeak')} MB", flush=True)


held = []


def holders(count):
    body = b"a=" + b"x" * (262144 - 2)
    data = b"POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: 262144\r\n\r\n" + body[:-1]
    rss0 = mb("VmRSS")
    p = poller()
    for i in range(count):
        s = socket.socket()
        s.bind((attacker_address(i, 40), 0))
        s.settimeout(2)
        s.connect(("127.0.0.1", plain_port))
        try:
            s.sendall(data)
        except OSError:
            pass
        held.append(s)
    time.sleep(2)
    print(f"holders: {count} from 40 addresses, RSS {rss0} MB before, {mb('VmRSS')} MB while held; "
          f"{p.stop()}", flush=True)
    return rss0


def unread(count, rss0):
    exchange(DOWNLOAD)  # the account has logged in before: its credentials are verified
    p = poller()
    for i in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        s.bind((attacker_address(i, 40), 0))
        s.settimeout(2)
        s.connect(("127.0.0.1", plain_port))
        s.sendall(DOWNLOAD)
        held.append(s)
    statuses = {}
    waiting = selectors.DefaultSelector()
    for s in held[-count:]:
        waiting.register(s, selectors.EVENT_READ)
    left = count
    end = time.monotonic() + 10
    while left and time.monotonic() < end:
        for key, _ in waiting.select(0.2):
            waiting.unregister(key.fileobj)
            left -= 1
            try:
                head = key.fileobj.recv(12)
            except OSError:
                head = b""
            code = head[9:12].decode() or "none"
            statuses[code] = statuses.get(code, 0) + 1
    statuses["no reply yet"] = left
    time.sleep(5)  # the polls go on beside them
    print(f"unread: {count} downloads never read, beside the holders: statuses {statuses}, "
          f"RSS {mb('VmRSS')} MB, peak (VmHWM) {mb('VmHWM')} MB; {p.stop()}", flush=True)
    for s in held:
        s.close()
    held.clear()
    time.sleep(30)
    print(f"30 s after they went: RSS {mb('VmRSS')} MB (before them {rss0} MB)", flush=True)


def halfopen(count):
    exchange(POLL, tls_port, True)
    rss0 = mb("VmRSS")
    silent = []
    for i in range(count):
        s = socket.socket()
        s.bind((attacker_address(i, 40), 0))
        s.connect(("127.0.0.1", tls_port))
        silent.append(s)
    time.sleep(2)
    print(f"halfopen: {count} silent TLS connections, RSS {rss0} MB -> {mb('VmRSS')} MB "
          f"({(mb('VmRSS') - rss0) * 1024 / count:.1f} KB each)", flush=True)
    for s in silent:
        s.close()


def hold_idle(first, count, addresses, seconds, ready):
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    for i in range(first, first + count):
        s = socket.socket()
        s.setblocking(False)
        s.bind((attacker_address(i, addresses), 0))
        s.connect_ex(("127.0.0.1", plain_port))
        socks.append(s)
    ready.set()
    head = b"POST /chat/chatserv.php HTTP/1.0\r\nContent-Length: 17\r\n"
    end = time.monotonic() + seconds
    at = 0
    while time.monotonic() < end:  # a tenth of them drip one byte a second
        for s in socks[::10]:
            try:
                s.send(head[at % len(head):at % len(head) + 1])
            except OSError:
                pass
        at += 1
        time.sleep(1)
    for s in socks:
        s.close()


def full(count):
    seconds = 40
    ready = [multiprocessing.Event() for _ in range(2)]
    workers = [multiprocessing.Process(target=hold_idle, args=(k * (count // 2), count // 2, 110, seconds, ready[k]))
               for k in range(2)]
    for w in workers:
        w.start()
    for r in ready:
        r.wait(60)
    time.sleep(2)
    p = poller()
    time.sleep(30)
    print(f"full: {count} idle and dripping connections from 110 addresses; {p.stop()}", flush=True)
    for w in workers:
        w.join()


rss_before = None
for phase in phases:
    if phase == "lengths":
        lengths()
    elif phase == "holders":
        rss_before = holders(3000)
    elif phase == "unread":
        unread(1200, rss_before if rss_before is not None else mb("VmRSS"))
    elif phase == "halfopen":
        halfopen(5000)
    elif phase == "full":
        full(22000)
