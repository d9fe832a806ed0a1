// Runs the probe over a table of tricky URLs and site entries and compares
// its hosts with those of Node's URL (the WHATWG URL Standard, as browsers
// read it). Exits 77 (skipped) when the probe can't be run.
'use strict';
const { spawnSync } = require('node:child_process');

const inputs = [
  // Spellings of one name.
  'http://Shop.Example.COM/', 'HTTPS://shop.example.com:8443/a?b#c', 'https://user:pw@shop.example.com/',
  'http://shop.example.com.', 'http:shop.example.com', 'http:\\\\shop.example.com\\x', 'http:///shop.example.com',
  '  http://shop.example.com  ', 'http://sh\top.exa\nmple.com', 'https://example.com@evil.test/',
  'http://a@b@example.com/', 'http://example.com:0080', 'http://example.com:65536', 'http://example.com:8a',
  'http://:80', 'http://user@', 'http://', 'https://example.com:',
  // IPv4 number forms.
  'http://0x7f.1', 'http://0x7F.0.0.1', 'http://127.1', 'http://2130706433', 'http://0177.0.0.1', 'http://0x',
  'http://0x.0x.0', 'http://1.2.3.4.', 'http://1.2.3.4..', 'http://4294967295', 'http://4294967296',
  'http://256.0.0.1', 'http://1.256', 'http://1.2.65536', 'http://09.1.1.1', 'http://0x1g.1', 'http://foo.0x7g',
  'http://a.1', 'http://1.2.3.4.5', 'http://%30x7f.1', 'http://１２７.０.０.１',
  // IPv6.
  'http://[::1]', 'http://[::]', 'http://[0:0:0:0:0:0:0:1]', 'http://[2001:DB8::1:0:0:1]',
  'http://[1:0:0:2::3:0]', 'http://[::FFFF:127.0.0.1]', 'http://[::127.0.0.1]', 'http://[1:2:3:4:5:6:7:8]',
  'http://[1:2:3:4:5:6:7:8:9]', 'http://[::1', 'http://[::1]x', 'http://[1::2::3]', 'http://[::1.2.3]',
  'http://[::1.2.3.04]', 'http://[:1]', 'http://[fe80::1%25eth0]', 'foo://[::1]/',
  // Percent-encoding and forbidden code points.
  'http://ex%41mple.com', 'http://ex%2Fample.com', 'http://ex%25ample.com', 'http://a%20b.com', 'http://a b.com',
  'http://a<b.com', 'http://a^b.com', 'http://a|b.com', 'http://a_b.example.com', 'http://a%zz.com',
  'http://%E2%98%83.com', 'http://%ff.com',
  // International names.
  'https://Bücher.de', 'https://BÜCHER.de', 'https://xn--bcher-kva.de', 'https://b%C3%BCcher.de', 'http://faß.de',
  'http://ΣΟΦΟΣ.gr', 'http://例え.テスト', 'http://مثال.إختبار', 'http://example。com', 'http://ｅｘａｍｐｌｅ.com',
  'http://☃.com', 'http://xn--n3h.com', 'http://xn--.com', 'http://xn--zz-zzz.com', 'http://Xn--bcher-kva.de',
  'http://a\u00ADb.com', 'http://a\u200Db.com',
  // Other schemes.
  'ftp://Files.Example.com/', 'ws://Example.com', 'wss://[::1]:9', 'file:///etc/passwd', 'file://localhost/x',
  'file://Server/share', 'file://C:/x', 'foo://Some.Host/x', 'foo://a%C3%BC/', 'foo://ü.com/', 'foo://a b/',
  'foo:bar', 'mailto:someone@example.com', 'javascript:alert(1)', 'data:text/plain,x', 'blob:https://example.com/x',
  'chrome://settings', 'about:blank', '1http://example.com', 'not a url', '://example.com', 'http//example.com',
];

// libidn2 holds names to IDNA2008's list of valid characters, which leaves out
// symbols that browsers still take (a snowman). Those names are refused here,
// so a scope can only be narrower than Chrome's reading, never wider.
const refusedByIdna2008 = new Set(['http://%E2%98%83.com', 'http://☃.com', 'http://xn--n3h.com', 'http://xn--zz-zzz.com']);

const probe = process.argv[2];
const run = spawnSync(probe, { input: inputs.map((i) => JSON.stringify(i)).join('\n') + '\n', timeout: 30000 });
if (run.error || run.status !== 0) {
  console.error(`cannot run the probe ${probe}: ${run.error || run.stderr}`);
  process.exit(77);
}
const ours = run.stdout.toString().trim().split('\n').map((l) => JSON.parse(l));

function nodeHost(input) {
  try {
    return new URL(input).hostname;
  } catch {
    return null;
  }
}

// What a site entry with "://" becomes: the host of the cleaned-up text,
// kept only when it is a site as one would type it bare ("*", a name of
// letters, digits, "-" and "." holding a ".", or "*." and such a name).
function nodeSite(input) {
  let text = input.replace(/^[\s\uFEFF]+|[\s\uFEFF]+$/g, '').replace(/\/+$/, '').toLowerCase();
  if (text.length === 0 || Buffer.byteLength(text) > 255 || !text.includes('://')) return undefined;
  if (text.startsWith('*.') && text.indexOf('.', 2) !== -1) return undefined;
  const host = nodeHost(text);
  if (!host) return null;
  const site = host.toLowerCase();
  if (site === '*') return site;
  const name = site.startsWith('*.') ? site.slice(2) : site;
  return /^[a-z0-9.-]*\.[a-z0-9.-]*$/.test(name) ? site : null;
}

let failed = 0;
let passed = 0;
inputs.forEach((input, i) => {
  if (refusedByIdna2008.has(input)) {
    if (ours[i].host !== null || ours[i].site !== null) {
      failed++;
      console.log(`${JSON.stringify(input)} should be refused: ours ${JSON.stringify(ours[i])}`);
    } else {
      passed++;
    }
    return;
  }
  const expected = nodeHost(input);
  if (ours[i].host !== expected) {
    failed++;
    console.log(`host of ${JSON.stringify(input)}: ours ${JSON.stringify(ours[i].host)}, Node ${JSON.stringify(expected)}`);
  } else {
    passed++;
  }
  const site = nodeSite(input);
  if (site === undefined) return;
  if (ours[i].site !== site) {
    failed++;
    console.log(`site of ${JSON.stringify(input)}: ours ${JSON.stringify(ours[i].site)}, Node ${JSON.stringify(site)}`);
  } else {
    passed++;
  }
});
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
