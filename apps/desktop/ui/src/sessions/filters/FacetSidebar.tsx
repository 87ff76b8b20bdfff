// The side list of statistics facets on the left of the main screen.
export function FacetSidebar() {
  return null;
}
