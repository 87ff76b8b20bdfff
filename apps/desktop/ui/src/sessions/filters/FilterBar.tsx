// The filter bar over the session table.
export function FilterBar() {
  return null;
}
