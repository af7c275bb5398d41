// SPDX-License-Identifier: MIT
import { Brand } from './Brand.jsx';
import { ProgressBlock } from './ProgressBlock.jsx';

// Covers the page while a new launcher downloads and installs. The bar shows the percent once it is known (null
// sweeps).
export function UpdateSplash({ status, percent = null }) {
  return (
    <main className="screen center" tabIndex={-1}>
      <Brand landing />
      <ProgressBlock percent={percent} label={status} style={{ marginTop: '24px' }} />
    </main>
  );
}
