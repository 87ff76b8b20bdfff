// Owns the main window's subscription to the live session events and merges
// each into the session store. Mounted once by the main screen.
export function useSessionEventsV2(): void {}
