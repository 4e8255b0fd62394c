// The node JSON-RPC client jayson against the gateway: login, a list command with a filter, a
// command with an object reference, a batch, logout.
// Usage: node jsonrpc_jayson.js <port> <password>
'use strict';
const assert = require('assert');
const jayson = require('jayson/promise');

async function main() {
  const [port, password] = process.argv.slice(2);
  const client = jayson.client.http({host: '127.0.0.1', port: Number(port), path: '/json'});
  const call = async (method, params) => {
    const reply = await client.request(method, params);
    assert.strictEqual(reply.jsonrpc, '2.0');
    assert.ok(!reply.error, method + ': ' + JSON.stringify(reply.error));
    return reply;
  };

  const login = await call('login', {loginName: 'admin', password});
  const session = login.result.session;
  assert.match(session, /^[A-Za-z0-9_-]{42}$/);

  const list = await call('GetDNSZones', {session, filter: 'corp'});
  const names = list.result.dnsZones.map((zone) => zone.name);
  assert.ok(names.includes('corp.example.com.'), JSON.stringify(names));
  assert.ok(!names.includes('example.org.'), JSON.stringify(names));
  assert.strictEqual(typeof list.result.totalResults, 'number');

  const zone = list.result.dnsZones[0];
  const one = await call('GetDNSZone', {session, dnsZoneRef: zone.ref});
  assert.strictEqual(one.result.dnsZone.name, zone.name);

  // Ids of every kind come back as they went (jayson checks string ids itself).
  const numbered = await client.request('hello', {session}, 42);
  assert.deepStrictEqual(numbered, {jsonrpc: '2.0', id: 42});

  // A batch of two calls and a notification: two replies, in the calls' order, each with its
  // own result.
  const batch = [
    client.request('GetDNSZones', {session, filter: 'corp'}, 'first', false),
    client.request('hello', {session}, null, false),
    client.request('GetDNSZone', {session, dnsZoneRef: zone.ref}, 'second', false),
  ];
  assert.ok(!('id' in batch[1]), JSON.stringify(batch[1]));
  const replies = await client.request(batch);
  assert.ok(Array.isArray(replies), JSON.stringify(replies));
  assert.deepStrictEqual(replies.map((reply) => reply.id), ['first', 'second']);
  for (const reply of replies) {
    assert.strictEqual(reply.jsonrpc, '2.0');
    assert.ok(!reply.error, JSON.stringify(reply.error));
  }
  assert.deepStrictEqual(replies[0].result.dnsZones.map((z) => z.name), names);
  assert.strictEqual(replies[1].result.dnsZone.name, zone.name);

  await call('logout', {session});
  // The gateway answers errors with HTTP 400; jayson then rejects with the reply as text.
  await assert.rejects(client.request('GetDNSZones', {session}), (error) => {
    assert.strictEqual(error.code, 400);
    assert.strictEqual(JSON.parse(error.message).error.code, 5003);
    return true;
  });
  console.log('jayson: ok');
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
