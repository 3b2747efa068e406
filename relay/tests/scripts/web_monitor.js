// The node ("ws") twin of web_monitor.py: opens a web monitor's WebSocket
// with the session cookie, sends the cookie message and prints what comes
// within the given seconds, one a line, in the same form.
//   node web_monitor.js <url> <cookie> <seconds>
'use strict';
const WebSocket = require('ws');

const [url, cookie, seconds] = process.argv.slice(2);
const headers = cookie ? { Cookie: 'usid=' + cookie } : {};
const ws = new WebSocket(url, ['cvn'], { perMessageDeflate: false, headers });
ws.on('open', () => {
    ws.send(JSON.stringify({ MessageType: 'cvn:CookieMonitorIdentification', CookieValue: cookie }));
    setTimeout(() => process.exit(0), parseFloat(seconds) * 1000);
});
ws.on('message', (data) => {
    const text = data.toString('utf8');
    try {
        const message = JSON.parse(text);
        console.log((message.MessageType || '?') + ' ' + (message.User || ''));
    } catch (error) {
        const found = /<cvn:Message[^>]*><(cvn:[A-Za-z]+)/.exec(text);
        console.log('XML ' + (found ? found[1] : '?'));
    }
});
ws.on('close', () => { console.log('Closed'); process.exit(0); });
ws.on('error', (error) => { console.log('Error ' + error.message); process.exit(1); });
