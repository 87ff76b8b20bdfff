// Shared set-up of the unit tests. The screens load their panels lazily; on a
// loaded two-core machine the first load of a chunk takes longer than the
// testing library's default second of waiting for what it shows.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 5000 });
