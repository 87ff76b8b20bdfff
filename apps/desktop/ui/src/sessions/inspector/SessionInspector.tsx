// The selected session's request and response.
export function SessionInspector() {
  return null;
}
