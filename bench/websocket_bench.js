// The node side of the WebSocket benchmark, on the npm package "ws".
//   node websocket_bench.js echo                      -> "port <n>", then echoes
//   node websocket_bench.js client <url> <count> <cookie>  -> "rate <messages/s>"
// The client keeps a window of messages in flight and times the answers.
'use strict';
const WebSocket = require('ws');

const [mode, url, countText, cookie] = process.argv.slice(2);

if (mode === 'echo') {
    const server = new WebSocket.Server({
        host: '127.0.0.1', port: 0, perMessageDeflate: false,
        handleProtocols: (protocols) => (protocols.has('cvn') ? 'cvn' : false),
    });
    server.on('listening', () => console.log('port ' + server.address().port));
    server.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
} else {
    const count = Number(countText);
    const window = 64;
    const message = JSON.stringify({ MessageType: 'cvn:CookieMonitorIdentification', CookieValue: cookie });
    const ws = new WebSocket(url, ['cvn'], { perMessageDeflate: false });
    let sent = 0;
    let answered = 0;
    let start = 0;
    setTimeout(() => { console.log('timeout'); process.exit(2); }, 120000).unref();
    ws.on('open', () => {
        start = process.hrtime.bigint();
        for (; sent < window && sent < count; ++sent)
            ws.send(message);
    });
    ws.on('message', () => {
        ++answered;
        if (sent < count) {
            ws.send(message);
            ++sent;
        }
        if (answered === count) {
            const seconds = Number(process.hrtime.bigint() - start) / 1e9;
            console.log('rate ' + (count / seconds).toFixed(0));
            ws.close(1000);
        }
    });
    ws.on('close', () => process.exit(answered === count ? 0 : 1));
    ws.on('error', (error) => { console.log('error ' + error.message); process.exit(1); });
}
