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
      // One line: the message's lines joined, without the call log Playwright appends.
      const text = String((cause && cause.message) || cause || 'failed').split('Call log:')[0];
      const reason = text.split('\n').map((l) => l.trim()).filter(Boolean).join(' ').slice(0, 400);
      failures.push(`FAIL ${data.name}: ${reason}\n`);
    }
  }
  // Last, together, so they close the output whatever else was printed.
  yield* failures;
  if (passed + failed === 0) failed = 1;
  yield `${passed} passed, ${failed} failed\n`;
}
