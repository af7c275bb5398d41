// SPDX-License-Identifier: MIT
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { hasDoor } from './bridge.js';
import { PageRoot } from './PageRoot.jsx';
import { startUpdateCheck } from './selfUpdate.js';
import './styles.css';

// The update check opens the start sequence; it goes out now rather than after the first draw.
if (hasDoor()) startUpdateCheck();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <PageRoot />
  </StrictMode>,
);
