// The console's reading of the game's texts: win groups rebuilt from a window, and the bet table.
// Bundled by the build with esbuild and run with node's test runner.
import assert from "node:assert/strict";
import { test } from "node:test";

import { betOptions, GameInfo, Screen, winGroups } from "../src/game";

const names = ["number9", "number10", "j", "q", "k", "a", "fu", "tortoise", "carp", "lion", "phoenix", "allMatch", "scatter"];
const pays = [[5, 10, 100], [5, 15, 100], [10, 15, 100], [10, 15, 100], [10, 20, 200], [10, 30, 200], [15, 35, 300],
    [20, 50, 300], [30, 100, 800], [35, 100, 800], [50, 100, 1000], [], [5, 10, 50]];

const game: GameInfo = {
    baseBet: 30,
    scatterFactor: 25,
    wild: 12,
    scatter: 13,
    fu: 7,
    symbols: names.map((name, i) => ({ id: i + 1, name, pays: pays[i] })),
    freeSpins: [25, 20, 15, 13, 10],
    rtp: { configuration: 0, baseGame: 0.5, randomChoice: 0.9, choices: [] },
};

// A screen as the server writes it: units after any multiplier, bet-scaled win at the given bet.
function screen(cards: number[][], winCards: number[][], units: number, bet: number, extra: Partial<Screen> = {}): Screen {
    return {
        cards,
        winCards,
        mul: units,
        finalMul: units,
        winGold: units * bet,
        totalWinGold: units * bet,
        freeSpins: 0,
        isScatter: false,
        isFree: false,
        isFu: false,
        ...extra,
    };
}

const jWin = [[3, 12, 5], [3, 3, 1], [4, 3, 2], [6, 6, 6], [1, 1, 1]];
const jCells = [[0, 0], [0, 1], [1, 0], [1, 1], [2, 1]];

test("groups: a ways win through the wild, credited at the bet", () => {
    const groups = winGroups(screen(jWin, jCells, 40, 3), game);
    assert.deepEqual(groups, [{ symbol: 3, cells: jCells, units: 40, credit: 4, fuPrize: false }]);
});

test("groups: one wild in two runs belongs to both", () => {
    const cards = [[12, 3, 4], [3, 4, 1], [3, 4, 2], [5, 6, 8], [9, 10, 11]];
    const j = [[0, 0], [0, 1], [1, 0], [2, 0]];
    const q = [[0, 0], [0, 2], [1, 1], [2, 1]];
    const groups = winGroups(screen(cards, [...j, ...q], 40, 3), game);
    assert.deepEqual(groups?.map((g) => [g.symbol, g.cells, g.units, g.credit]), [[3, j, 20, 2], [4, q, 20, 2]]);
});

test("groups: the wild multiplier of a free spin scales each group", () => {
    const s = screen(jWin, jCells, 120, 3, { finalMul: 3, isFree: true });
    assert.deepEqual(winGroups(s, game)?.map((g) => [g.units, g.credit]), [[40, 12]]);
});

test("groups: the fu prize of the first and fifth columns takes what the pays leave", () => {
    const cards = [[7, 1, 2], [3, 4, 5], [6, 8, 9], [10, 11, 1], [2, 7, 3]];
    const s = screen(cards, [[0, 0], [4, 1]], 60, 3, { isFree: true, isFu: true });
    assert.deepEqual(winGroups(s, game), [{ symbol: 7, cells: [[0, 0], [4, 1]], units: 60, credit: 6, fuPrize: true }]);
});

test("groups: the scatter pays 25 times its row", () => {
    const cards = [[13, 1, 2], [2, 13, 3], [13, 4, 5], [6, 6, 8], [9, 10, 11]];
    const groups = winGroups(screen(cards, [[0, 0], [1, 1], [2, 0]], 125, 1, { isScatter: true }), game);
    assert.deepEqual(groups?.map((g) => [g.symbol, g.units]), [[13, 125]]);
});

test("groups: none when the screen's cells or total disagree with the rebuild", () => {
    assert.equal(winGroups(screen(jWin, jCells.slice(1), 40, 3), game), null);
    assert.equal(winGroups(screen(jWin, jCells, 45, 3), game), null);
});

test("groups: a screen without a win has none", () => {
    const cards = [[1, 2, 3], [4, 5, 6], [8, 9, 10], [1, 2, 3], [4, 5, 6]];
    assert.deepEqual(winGroups(screen(cards, [], 0, 3), game), []);
});

test("bets: sizes times the currency's rate times the multipliers, distinct and ascending", () => {
    const info = JSON.stringify({ Betdx: { USD: { rate: 0.1, size: [88, 176] }, VND: { rate: 1000, size: [88] } }, Betmul: [1, 2] });
    assert.deepEqual(betOptions(info, "USD"), [8.8, 17.6, 35.2]);
    assert.deepEqual(betOptions(info, "VND"), [88000, 176000]);
    assert.throws(() => betOptions(info, "EUR"), /EUR/);
});
