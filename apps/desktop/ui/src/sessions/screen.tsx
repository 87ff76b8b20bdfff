// The session screen's parts, loaded as one piece beside the frame so the
// toolbar paints before the screen's code has been read.
import { useSessionEventsV2 } from "./useSessionEventsV2";

export { FacetSidebar, FilterBar } from "./filters";
export { SessionInspector } from "./inspector";
export { RequestTable } from "./table";

// Owns the live subscription for as long as the main screen is shown.
export function SessionEvents() {
  useSessionEventsV2();
  return null;
}
