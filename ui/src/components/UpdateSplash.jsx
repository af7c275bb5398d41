// SPDX-License-Identifier: MIT
import { Brand } from './Brand.jsx';
import { ProgressBlock } from './ProgressBlock.jsx';

// Covers the page while a new launcher downloads and installs; the percent is only in the status text.
export function UpdateSplash({ status }) {
  return (
    <main className="screen center" tabIndex={-1}>
      <Brand landing />
      <ProgressBlock percent={null} label={status} style={{ marginTop: '24px' }} />
    </main>
  );
}
