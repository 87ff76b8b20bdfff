// The session table of the main screen, its column configuration and its status bar.
export { RequestTable } from "./RequestTable";
export { RequestTableStatusBar, SCROLL_TO_SELECTED_EVENT } from "./RequestTableStatusBar";
