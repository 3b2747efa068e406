// A WebSocket client on the npm package "ws" for the interop suite.
//   node client.js <url> session <cookie> <stale cookie>
//   node client.js <url> refuse <subprotocol> <origin or ->
// Prints one line per event; exits 2 when it gives up waiting.
'use strict';
const WebSocket = require('ws');

const [url, mode, first, second] = process.argv.slice(2);
setTimeout(() => { console.log('timeout'); process.exit(2); }, 20000).unref();

function login(cookie, size) {
    let text = JSON.stringify({ MessageType: 'cvn:CookieMonitorIdentification', CookieValue: cookie });
    return text + ' '.repeat(Math.max(0, size - text.length));
}

function describe(data) {
    const message = JSON.parse(data.toString('utf8'));
    if (message.MessageType === 'Fill')
        return 'message Fill ' + data.length;
    return 'message ' + message.MessageType + (message.User !== undefined ? ' ' + message.User : '');
}

if (mode === 'session') {
    const ws = new WebSocket(url, ['cvn'], { perMessageDeflate: false });
    let received = 0;
    ws.on('open', () => {
        console.log('protocol ' + ws.protocol);
        for (const size of [125, 126, 65535, 65536])
            ws.send(login(first, size));
        ws.send(login(second, 0));
    });
    ws.on('message', (data) => {
        console.log(describe(data));
        if (++received === 9)
            ws.ping('cvn-ping');
    });
    ws.on('pong', (data) => {
        console.log('pong ' + data.toString());
        ws.close(1000);
    });
    ws.on('close', (code) => { console.log('close ' + code); process.exit(0); });
    ws.on('error', (error) => { console.log('error ' + error.message); process.exit(1); });
} else {
    const headers = second !== '-' ? { Origin: second } : {};
    const ws = new WebSocket(url, [first], { headers, perMessageDeflate: false });
    ws.on('open', () => { console.log('open'); ws.close(1000); });
    ws.on('unexpected-response', (request, response) => {
        console.log('refused ' + response.statusCode);
        process.exit(0);
    });
    ws.on('close', () => process.exit(0));
    ws.on('error', (error) => { console.log('error ' + error.message); process.exit(1); });
}
