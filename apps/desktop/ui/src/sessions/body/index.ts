// The body viewer of a request or response and the hex viewer.
export { BodyViewer } from "./BodyViewer";
