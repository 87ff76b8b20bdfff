// The filters of the main screen: the pipeline over the loaded rows, the
// filter bar over the table, the column header filters and the facet side list.
export { useFilteredSessions } from "./useFilteredSessions";
export { FilterBar } from "./FilterBar";
export { ColumnHeaderFilter } from "./ColumnHeaderFilter";
export { FacetSidebar } from "./FacetSidebar";
