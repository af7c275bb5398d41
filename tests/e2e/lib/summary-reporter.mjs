// SPDX-License-Identifier: MIT
// Test reporter for node --test: one "FAIL <journey>: <reason>" line per failing journey, then the closing line
// "N passed, N failed" that scripts/test adds up. A run that reports no journey at all counts as one failure.
export default async function* summary(source) {
  let passed = 0;
  let failed = 0;
  const failures = [];
  for await (const event of source) {
    if (event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const { data } = event;
    if (data.details && data.details.type === 'suite') continue;
    if (data.skip || data.todo) continue;
    if (event.type === 'test:pass') {
      passed += 1;
    } else {
      failed += 1;
      const error = data.details && data.details.error;
      const cause = error && error.cause ? error.cause : error;
      // One line: the message's lines joined and, of the call log Playwright appends, its first entry, which names
      // the locator that was waited for.
      // eslint-disable-next-line no-control-regex -- the terminal colours Playwright puts in its call log
      const message = String((cause && cause.message) || cause || 'failed').replace(/\x1b\[[0-9;]*m/g, '');
      const [text, log = ''] = message.split('Call log:');
      const waitedFor = log.split('\n').map((l) => l.replace(/^\s*-\s*/, '').trim()).find(Boolean);
      const lines = text.split('\n').map((l) => l.trim()).filter(Boolean);
      if (waitedFor) lines.push(`(${waitedFor})`);
      const reason = lines.join(' ').slice(0, 900);
      failures.push(`FAIL ${data.name}: ${reason}\n`);
    }
  }
  // Last, together, so they close the output whatever else was printed.
  yield* failures;
  if (passed + failed === 0) failed = 1;
  yield `${passed} passed, ${failed} failed\n`;
}
