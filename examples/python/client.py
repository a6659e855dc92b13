#!/usr/bin/env python3
"""A minimal service-daemon client, standard library only.

  client.py --vectors docs/protocol-vectors.json       check this client against the published vectors
  client.py [--connect unix:/PATH|tcp:HOST:PORT] [--token-file F] CMD [PAYLOAD-JSON]
                                                       send one request; print the events before it and the reply
  client.py [--connect ...] [--token-file F] demo CONFIG
                                                       ping, start the core, wait for its first line, stop
The defaults are those of scripts/run.sh.
"""
import hashlib, hmac, json, os, re, socket, sys, time


class Num(str):
    """A JSON number kept as the text it was written with: signatures cover that text."""


def load(text):
    """The first JSON value of text, numbers kept as written, a repeated key keeping its later value."""
    value, _ = json.JSONDecoder(parse_int=Num, parse_float=Num).raw_decode(text.strip())
    return value


def fix(s):
    return re.sub('[\ud800-\udfff]', '\ufffd', s)  # a lone surrogate is signed as U+FFFD


def canonical(v):
    """The canonical text a signature covers: keys in UTF-8 byte order (code point order is the same),
    no white space, numbers as written, strings with only quote, backslash and control characters escaped."""
    if v is None: return 'null'
    if v is True: return 'true'
    if v is False: return 'false'
    if isinstance(v, Num): return str(v)
    if isinstance(v, int): return str(v)
    if isinstance(v, str): return json.dumps(fix(v), ensure_ascii=False)
    if isinstance(v, list): return '[' + ','.join(canonical(x) for x in v) + ']'
    keys = sorted(v, key=fix)
    return '{' + ','.join(canonical(k) + ':' + canonical(v[k]) for k in keys) + '}'


def signing_string(v, ts, cmd, payload):
    return canonical({'v': v, 'ts': ts, 'cmd': cmd, 'payload': {} if payload is None else payload})


def sign(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).hexdigest()


def request_line(token, cmd, payload=None, ts=None):
    msg = {'v': 2, 'ts': int(time.time()) if ts is None else ts, 'cmd': cmd}
    if payload is not None: msg['payload'] = payload
    msg['sig'] = sign(token, signing_string(msg['v'], msg['ts'], cmd, payload))
    return canonical(msg) + '\n'  # canonical text is valid JSON, and numbers keep their text


def check_vectors(path):
    vec = json.load(open(path, encoding='utf-8'))
    key, failed, total = vec['key'].encode(), [], 0
    for c in vec['requests']:
        if 'signing' not in c: continue  # verification stops before the signature: nothing a client signs
        total += 1
        r = load(c['line'])
        text = signing_string(r.get('v'), r.get('ts'), r.get('cmd'), r.get('payload'))
        if text != c['signing'] or sign(key, text) != c['sig']: failed.append(c['name'])
    for c in vec['canonical']:
        total += 1
        if canonical(load(c['input'])) != c['canonical']: failed.append(c['name'])
    for c in vec['strings']:
        try: s = bytes.fromhex(c['hex']).decode('utf-8')
        except UnicodeDecodeError: continue  # a client's own strings are never invalid UTF-8
        total += 1
        if canonical(s) != c['canonical']: failed.append(c['name'])
    for c in vec['encoding']:  # what the daemon sends decodes to the message it meant
        total += 1
        if json.loads(c['line']) != c['message']: failed.append(c['name'])
    print(f'vectors: {total - len(failed)} passed, {len(failed)} failed')
    for name in failed: print('  failed:', name)
    return 1 if failed else 0


class Client:
    def __init__(self, address, token):
        if address.startswith('unix:'):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(address[5:])
        elif address.startswith('tcp:'):
            host, _, port = address[4:].rpartition(':')
            self.sock = socket.create_connection((host.strip('[]'), int(port)))
        else:
            raise ValueError('want unix:/path or tcp:host:port: ' + address)
        self.lines, self.token = self.sock.makefile('rb'), token

    def request(self, cmd, payload=None, on_event=print):
        """Sends one request; returns its reply. Events that come first go to on_event: the connection is
        subscribed from its first valid request, and the started event of a start precedes its reply."""
        self.sock.sendall(request_line(self.token, cmd, payload).encode())
        while True:
            line = self.next_line()
            if json.loads(line)['type'] in ('ok', 'error'): return line
            on_event(line)

    def next_line(self):
        line = self.lines.readline()
        if not line: raise EOFError('the daemon closed the connection')
        return line.decode().rstrip('\n')


# Unicode white space, as UTF-8 bytes: the daemon trims it from both ends of the token file.
WS = rb'(?:[\t\n\v\f\r ]|\xc2[\x85\xa0]|\xe1\x9a\x80|\xe2\x80[\x80-\x8a\xa8\xa9\xaf]|\xe2\x81\x9f|\xe3\x80\x80)'


def read_token(path):
    with open(path, 'rb') as f: return re.sub(b'^' + WS + b'+|' + WS + b'+$', b'', f.read())


def main(args):
    state = os.environ.get('XDG_RUNTIME_DIR') or f'/tmp/service-daemon-{os.getuid()}'
    address = 'unix:' + state + '/service-daemon.sock'
    token_file = os.environ.get('SERVICE_DAEMON_TOKEN_FILE') or state + '/token'
    while args and args[0].startswith('--'):
        opt, value, args = args[0], args[1], args[2:]
        if opt == '--vectors': return check_vectors(value)
        if opt == '--connect': address = value
        elif opt == '--token-file': token_file = value
        else: raise SystemExit('unknown option ' + opt)
    client, seen = Client(address, read_token(token_file)), []

    def show(line):
        print(line, flush=True)
        seen.append(json.loads(line)['type'])

    if args[0] == 'demo':  # the core's lines may come before the reply to start, or after it
        show(client.request('ping', on_event=show))
        show(client.request('start', {'configPath': os.path.abspath(args[1]), 'mode': 'demo'}, on_event=show))
        while 'log' not in seen: show(client.next_line())
        show(client.request('stop', on_event=show))
    else:
        show(client.request(args[0], load(args[1]) if len(args) > 1 else None, on_event=show))
    return 0 if seen[-1] == 'ok' and 'error' not in seen else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
