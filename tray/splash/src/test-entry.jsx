// The test build: the component and the React it renders with.
export { Splash, LOAD_TIMEOUT_MS, OFFLINE_NOTICE } from './Splash.jsx';
export { act, createElement, StrictMode } from 'react';
export { createRoot } from 'react-dom/client';
