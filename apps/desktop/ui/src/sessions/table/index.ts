// The session table of the main screen, its column configuration and its status bar.
export { RequestTable } from "./RequestTable";
