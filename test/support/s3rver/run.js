// Serves the S3 protocol on loopback for the storage tests:
//   node run.js PORT DIRECTORY
// Prints "ready" once it listens; ends on SIGTERM.
'use strict';
const S3rver = require('s3rver');

const [port, directory] = process.argv.slice(2);
if (!port || !directory) {
  console.error('usage: node run.js PORT DIRECTORY');
  process.exit(2);
}
const server = new S3rver({
  port: Number(port),
  address: '127.0.0.1',
  silent: true,
  directory,
  // Path-style addressing only: the host is an IP address.
  vhostBuckets: false,
  configureBuckets: [{ name: 'test' }],
});
server.run().then(
  () => console.log('ready'),
  (err) => {
    console.error(err && err.stack ? err.stack : String(err));
    process.exit(1);
  },
);
process.on('SIGTERM', () => server.close(() => process.exit(0)));
