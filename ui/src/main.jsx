// SPDX-License-Identifier: MIT
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { PageRoot } from './PageRoot.jsx';
import './styles.css';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <PageRoot />
  </StrictMode>,
);
