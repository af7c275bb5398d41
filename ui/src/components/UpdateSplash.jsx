// SPDX-License-Identifier: MIT
import { Brand } from './Brand.jsx';
import { ProgressBlock } from './ProgressBlock.jsx';

// Covers the page while a new launcher downloads and installs; the percent is only in the status text.
export function UpdateSplash({ status }) {
  return (
    <div className="screen center">
      <Brand />
      <ProgressBlock percent={null} label={status} style={{ marginTop: '24px' }} />
    </div>
  );
}
