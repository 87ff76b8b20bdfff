// Ranking the palette's commands for a query: each command's best field score
// (title, aliases, keywords, category and tags, description, in falling
// weight), a bonus for commands that serve the detected input, and the
// registry order as the last word. No React here.
import { LANGUAGES, translate } from "../../models/preferences/translations";
import { normalizedOnce, queryTokens } from "./normalize";
import type { CommandIntent, PaletteInput } from "./detect";
import type { PaletteCommand, PaletteFilter } from "./registry";

export const SCORE_PREFIX = 120;
export const SCORE_PHRASE = 96;
export const SCORE_ALL_TOKENS = 84;
export const SCORE_SOME_TOKENS = 48;
export const SCORE_PER_TOKEN = 6;
export const ALIAS_PENALTY = 8;
export const KEYWORD_PENALTY = 10;
export const CATEGORY_PENALTY = 14;
export const DESCRIPTION_PENALTY = 20;
export const INTENT_BONUS = 220;
export const ORDER_BONUS_BASE = 200;

export type Translate = (language: string, key: string) => string;

// Which characters a text holds, folded into 31 bits: a token whose mask has
// a bit the text lacks cannot be contained in it. A cheap first test for
// long queries.
function characterMask(text: string): number {
  let mask = 0;
  for (let i = 0; i < text.length; i++) mask |= 1 << (text.charCodeAt(i) % 31);
  return mask;
}

// A normalised text with its mask.
interface Field {
  text: string;
  mask: number;
}

function field(text: string): Field {
  return { text, mask: characterMask(text) };
}

// The query's tokens, each once with the number of times it was given (the
// count of contained tokens counts repeats), and joined by a blank.
export interface PreparedTokens {
  phrase: string;
  total: number;
  unique: string[];
  masks: number[];
  repeats: number[];
}

export function prepareTokens(tokens: readonly string[]): PreparedTokens {
  const counts = new Map<string, number>();
  for (const token of tokens) counts.set(token, (counts.get(token) ?? 0) + 1);
  const unique = [...counts.keys()];
  return {
    phrase: tokens.join(" "),
    total: tokens.length,
    unique,
    masks: unique.map(characterMask),
    repeats: [...counts.values()],
  };
}

function scoreText({ text, mask }: Field, prepared: PreparedTokens): number {
  const { phrase, unique, masks, repeats, total } = prepared;
  if (phrase !== "" && text.startsWith(phrase)) return SCORE_PREFIX;
  if (text.includes(phrase)) return SCORE_PHRASE;
  let found = 0;
  for (let i = 0; i < unique.length; i++) {
    if ((masks[i] & ~mask) !== 0) continue;
    const token = unique[i];
    if (token.length <= text.length && text.includes(token)) found += repeats[i];
  }
  if (found === total) return SCORE_ALL_TOKENS;
  return found > 0 ? SCORE_SOME_TOKENS + SCORE_PER_TOKEN * found : 0;
}

// The best score of normalised texts against prepared tokens; `memo` keeps
// the score of each text for one query (texts repeat across commands).
function scoreNormalized(fields: readonly Field[], prepared: PreparedTokens, memo?: Map<string, number>): number {
  if (prepared.total === 0) return 0;
  let score = 0;
  for (const entry of fields) {
    let one = memo?.get(entry.text);
    if (one === undefined) {
      one = scoreText(entry, prepared);
      memo?.set(entry.text, one);
    }
    if (one > score) score = one;
    if (score === SCORE_PREFIX) break;
  }
  return score;
}

// The best score of the texts against the query's tokens.
export function scoreField(texts: readonly string[], tokens: readonly string[]): number {
  return scoreNormalized(
    texts
      .map(normalizedOnce)
      .filter((text) => text !== "")
      .map(field),
    prepareTokens(tokens),
  );
}

function scoringLanguages(language: string): string[] {
  return [...new Set(["zh", "en", language, ...LANGUAGES])];
}

// The texts of a command that the query is matched against, in every
// language it is scored in, normalised, each once; kept per command and
// language, since the registry's commands are rebuilt whenever their texts
// change.
interface CommandTexts {
  titles: Field[];
  aliases: Field[];
  keywords: Field[];
  categories: Field[];
  descriptions: Field[];
}
const textCache = new WeakMap<PaletteCommand, Map<string, CommandTexts>>();

function commandTexts(command: PaletteCommand, language: string, t: Translate): CommandTexts {
  let perLanguage = textCache.get(command);
  if (!perLanguage) {
    perLanguage = new Map();
    textCache.set(command, perLanguage);
  }
  const cached = perLanguage.get(language);
  if (cached) return cached;
  const languages = scoringLanguages(language);
  const prepared = (list: string[]) => [...new Set(list.map(normalizedOnce))].filter((text) => text !== "").map(field);
  const texts: CommandTexts = {
    titles: prepared(languages.map((lang) => t(lang, command.titleKey))),
    descriptions: prepared(languages.map((lang) => t(lang, command.descriptionKey))),
    categories: prepared(
      languages.flatMap((lang) => [
        t(lang, `commandPalette.filters.${command.category}`),
        ...command.semanticTags.map((tag) => t(lang, `commandPalette.tags.${tag}`)),
      ]),
    ),
    aliases: prepared([
      ...command.aliases.zh,
      ...command.aliases.en,
      ...(language === "zh" || language === "en" ? [] : (command.aliases[language] ?? [])),
    ]),
    keywords: prepared([...command.keywords]),
  };
  perLanguage.set(language, texts);
  return texts;
}

function scorePrepared(
  command: PaletteCommand,
  prepared: PreparedTokens,
  language: string,
  t: Translate,
  memo?: Map<string, number>,
): number {
  if (prepared.total === 0) return 1;
  const texts = commandTexts(command, language, t);
  return Math.max(
    scoreNormalized(texts.titles, prepared, memo),
    scoreNormalized(texts.aliases, prepared, memo) - ALIAS_PENALTY,
    scoreNormalized(texts.keywords, prepared, memo) - KEYWORD_PENALTY,
    scoreNormalized(texts.categories, prepared, memo) - CATEGORY_PENALTY,
    scoreNormalized(texts.descriptions, prepared, memo) - DESCRIPTION_PENALTY,
  );
}

export function scoreTokens(
  command: PaletteCommand,
  tokens: readonly string[],
  language: string,
  t: Translate = translate,
): number {
  return scorePrepared(command, prepareTokens(tokens), language, t);
}

export function scoreCommand(
  command: PaletteCommand,
  query: string,
  language: string,
  t: Translate = translate,
): number {
  return scoreTokens(command, queryTokens(query), language, t);
}

export interface RankedCommand {
  command: PaletteCommand;
  score: number;
}

export function getRankedCommands(
  commands: readonly PaletteCommand[],
  query: string,
  language: string,
  filter: PaletteFilter,
  input: PaletteInput,
  t: Translate = translate,
): RankedCommand[] {
  const intent: CommandIntent | null = input.intent === "plain-text" ? null : input.intent;
  const prepared = prepareTokens(queryTokens(query));
  const memo = new Map<string, number>();
  const blank = query.trim() === "";
  const out: RankedCommand[] = [];
  for (const command of commands) {
    if (filter !== "all" && filter !== "recommended" && command.category !== filter) continue;
    const serves = intent !== null && command.intentKinds.includes(intent);
    if (filter === "recommended" && intent !== null && !serves) continue;
    const queryScore = scorePrepared(command, prepared, language, t, memo);
    if (!(queryScore > 0 || blank || serves)) continue;
    const score = queryScore + (serves ? INTENT_BONUS : 0) + Math.max(0, ORDER_BONUS_BASE - command.order);
    out.push({ command, score });
  }
  out.sort((a, b) => b.score - a.score || a.command.order - b.command.order);
  return out;
}
